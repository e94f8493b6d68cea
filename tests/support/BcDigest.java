// Bouncy Castle digests as a peer for the differential tests and benchmarks.
// Answers requests read by BcRequests, one line each:
//   gost <sbox hex, 128 bytes> <message hex>   GOST3411Digest -> digest hex
//   dstu <bits> <message hex>                  DSTU7564Digest -> digest hex
//   speed dstu <bits> <bytes> <millis>         bytes per second hashing
//                                              <bytes>-long messages
// An empty message is written as "-".

import org.bouncycastle.crypto.Digest;
import org.bouncycastle.crypto.digests.DSTU7564Digest;
import org.bouncycastle.crypto.digests.GOST3411Digest;
import org.bouncycastle.util.encoders.Hex;

public class BcDigest {
  private static byte[] bytes(String hex) {
    return hex.equals("-") ? new byte[0] : Hex.decode(hex);
  }

  private static String digest(Digest d, byte[] message) {
    d.update(message, 0, message.length);
    byte[] out = new byte[d.getDigestSize()];
    d.doFinal(out, 0);
    return Hex.toHexString(out);
  }

  private static double speed(Digest d, int length, long millis) {
    byte[] message = new byte[length];
    for (int i = 0; i < length; ++i) message[i] = (byte) (i * 131 + 7);
    byte[] out = new byte[d.getDigestSize()];
    // Warm the JIT up before measuring.
    long warmEnd = System.nanoTime() + 1_000_000L * millis / 2;
    while (System.nanoTime() < warmEnd) {
      d.update(message, 0, length);
      d.doFinal(out, 0);
    }
    long count = 0;
    long start = System.nanoTime();
    long end = start + 1_000_000L * millis;
    long now;
    do {
      for (int i = 0; i < 16; ++i) {
        d.update(message, 0, length);
        d.doFinal(out, 0);
      }
      count += 16;
      now = System.nanoTime();
    } while (now < end);
    return (double) count * length / ((now - start) / 1e9);
  }

  private static String answer(String[] f) {
    switch (f[0]) {
      case "gost":
        return digest(new GOST3411Digest(bytes(f[1])), bytes(f[2]));
      case "dstu":
        return digest(new DSTU7564Digest(Integer.parseInt(f[1])), bytes(f[2]));
      case "speed":
        return String.format("%.0f", speed(new DSTU7564Digest(Integer.parseInt(f[2])),
                                           Integer.parseInt(f[3]), Long.parseLong(f[4])));
      default:
        return null;
    }
  }

  public static void main(String[] args) throws Exception {
    BcRequests.serve(BcDigest::answer);
  }
}
