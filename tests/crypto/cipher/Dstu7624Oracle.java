// Reference encryptions from Bouncy Castle's DSTU7624Engine for the cipher
// tests. Reads lines "BLOCKBITS KEYHEX PTHEX" from standard input and prints
// the ciphertext of each line in hex. Run as a single-file source program:
//   java -cp bcprov.jar Dstu7624Oracle.java < cases
import java.io.BufferedReader;
import java.io.InputStreamReader;
import org.bouncycastle.crypto.engines.DSTU7624Engine;
import org.bouncycastle.crypto.params.KeyParameter;
import org.bouncycastle.util.encoders.Hex;

public class Dstu7624Oracle {
  public static void main(String[] args) throws Exception {
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    StringBuilder out = new StringBuilder();
    for (String line; (line = in.readLine()) != null; ) {
      String[] f = line.trim().split(" ");
      if (f.length != 3) continue;
      DSTU7624Engine engine = new DSTU7624Engine(Integer.parseInt(f[0]));
      engine.init(true, new KeyParameter(Hex.decode(f[1])));
      byte[] pt = Hex.decode(f[2]);
      byte[] ct = new byte[pt.length];
      for (int off = 0; off < pt.length; off += engine.getBlockSize()) engine.processBlock(pt, off, ct, off);
      out.append(Hex.toHexString(ct)).append('\n');
    }
    System.out.print(out);
  }
}
