// Bouncy Castle's X931Signer (RSA with X9.31 padding, SHA-256) as a peer of
// the RSA2 tests. Reads requests from standard input, one per line, and
// answers each with one line. Numbers and byte strings are big-endian hex.
//   x931verify <n> <e> <message> <signature>   -> "valid" or "invalid"
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.math.BigInteger;

import org.bouncycastle.crypto.digests.SHA256Digest;
import org.bouncycastle.crypto.engines.RSABlindedEngine;
import org.bouncycastle.crypto.params.RSAKeyParameters;
import org.bouncycastle.crypto.signers.X931Signer;
import org.bouncycastle.util.encoders.Hex;

public class BcRsa {
  private static byte[] bytes(String hex) {
    return Hex.decode(hex.length() % 2 == 0 ? hex : "0" + hex);
  }

  public static void main(String[] args) throws Exception {
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    StringBuilder out = new StringBuilder();
    String line;
    while ((line = in.readLine()) != null) {
      String[] f = line.trim().split("\\s+");
      if (f.length == 0 || f[0].isEmpty()) continue;
      switch (f[0]) {
        case "x931verify": {
          RSAKeyParameters pub = new RSAKeyParameters(false, new BigInteger(1, bytes(f[1])), new BigInteger(1, bytes(f[2])));
          X931Signer v = new X931Signer(new RSABlindedEngine(), new SHA256Digest());
          v.init(false, pub);
          byte[] msg = f[3].equals("-") ? new byte[0] : bytes(f[3]);
          v.update(msg, 0, msg.length);
          out.append(v.verifySignature(bytes(f[4])) ? "valid" : "invalid");
          break;
        }
        default:
          out.append("error unknown request ").append(f[0]);
      }
      out.append('\n');
    }
    System.out.print(out);
  }
}
