// Bouncy Castle DSTU7624Engine throughput for bench_cipher_dstu7624: for each
// "BLOCKBITS/KEYBITS" argument, encrypts a 4,096-byte buffer in ECB until the
// JIT has settled, then prints "BLOCKBITS/KEYBITS nanoseconds-per-buffer".
//   java -cp bcprov.jar Dstu7624Bench.java 128/128 256/512 ...
import org.bouncycastle.crypto.engines.DSTU7624Engine;
import org.bouncycastle.crypto.params.KeyParameter;

public class Dstu7624Bench {
  static final int BYTES = 4096;

  static double nanosPerBuffer(DSTU7624Engine engine, byte[] buf, long minNanos) {
    int block = engine.getBlockSize();
    long reps = 0, start = System.nanoTime(), now;
    do {
      for (int off = 0; off < BYTES; off += block) engine.processBlock(buf, off, buf, off);
      ++reps;
      now = System.nanoTime();
    } while (now - start < minNanos);
    return (double) (now - start) / reps;
  }

  public static void main(String[] args) {
    for (String size : args) {
      String[] f = size.split("/");
      DSTU7624Engine engine = new DSTU7624Engine(Integer.parseInt(f[0]));
      engine.init(true, new KeyParameter(new byte[Integer.parseInt(f[1]) / 8]));
      byte[] buf = new byte[BYTES];
      nanosPerBuffer(engine, buf, 1_000_000_000L);  // warm-up
      System.out.println(size + " " + nanosPerBuffer(engine, buf, 500_000_000L));
    }
  }
}
