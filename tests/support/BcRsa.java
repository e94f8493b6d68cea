// Bouncy Castle's X931Signer (RSA with X9.31 padding, SHA-256) as a peer of
// the RSA2 tests. Answers requests read by BcRequests, one line each.
// Numbers and byte strings are big-endian hex.
//   x931verify <n> <e> <message> <signature>   -> "valid" or "invalid"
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

  private static String answer(String[] f) {
    switch (f[0]) {
      case "x931verify": {
        RSAKeyParameters pub = new RSAKeyParameters(false, new BigInteger(1, bytes(f[1])), new BigInteger(1, bytes(f[2])));
        X931Signer v = new X931Signer(new RSABlindedEngine(), new SHA256Digest());
        v.init(false, pub);
        byte[] msg = f[3].equals("-") ? new byte[0] : bytes(f[3]);
        v.update(msg, 0, msg.length);
        return v.verifySignature(bytes(f[4])) ? "valid" : "invalid";
      }
      default:
        return null;
    }
  }

  public static void main(String[] args) throws Exception {
    BcRequests.serve(BcRsa::answer);
  }
}
