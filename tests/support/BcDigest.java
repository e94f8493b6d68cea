// Bouncy Castle digests as a peer for the differential tests and benchmarks.
// Reads requests from standard input, one per line, and answers each with
// one line:
//   gost <sbox hex, 128 bytes> <message hex>   GOST3411Digest -> digest hex
//   dstu <bits> <message hex>                  DSTU7564Digest -> digest hex
//   speed dstu <bits> <bytes> <millis>         bytes per second hashing
//                                              <bytes>-long messages
// An empty message is written as "-".
import java.io.BufferedReader;
import java.io.InputStreamReader;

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

  public static void main(String[] args) throws Exception {
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    StringBuilder out = new StringBuilder();
    String line;
    while ((line = in.readLine()) != null) {
      String[] f = line.trim().split("\\s+");
      if (f.length == 0 || f[0].isEmpty()) continue;
      switch (f[0]) {
        case "gost":
          out.append(digest(new GOST3411Digest(bytes(f[1])), bytes(f[2])));
          break;
        case "dstu":
          out.append(digest(new DSTU7564Digest(Integer.parseInt(f[1])), bytes(f[2])));
          break;
        case "speed":
          out.append(String.format("%.0f", speed(new DSTU7564Digest(Integer.parseInt(f[2])),
                                                 Integer.parseInt(f[3]), Long.parseLong(f[4]))));
          break;
        default:
          out.append("error unknown request ").append(f[0]);
      }
      out.append('\n');
    }
    System.out.print(out);
  }
}
