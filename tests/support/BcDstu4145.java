// Bouncy Castle's DSTU4145Signer as a peer for the DSTU 4145 differential
// tests and benchmarks. Answers requests read by BcRequests, one line each.
// Numbers are big-endian hex; a hash is the byte string given to Sign/Verify
// (read as a little-endian number by both sides). Curves are named by their row 0 to 9 (OID 1.2.804.2.1.1.1.1.3.1.1.2.<row>).
//   verify <row> <qx> <qy> <hash> <r> <s>    -> "valid" or "invalid"
//   sign <row> <d> <hash> <seed>            -> "<r> <s>" (e from a seeded generator)
//   speed verify|sign <row> <millis>        -> operations per second
import java.math.BigInteger;
import java.security.SecureRandom;

import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.asn1.ua.DSTU4145NamedCurves;
import org.bouncycastle.crypto.params.ECDomainParameters;
import org.bouncycastle.crypto.params.ECPrivateKeyParameters;
import org.bouncycastle.crypto.params.ECPublicKeyParameters;
import org.bouncycastle.crypto.params.ParametersWithRandom;
import org.bouncycastle.crypto.signers.DSTU4145Signer;
import org.bouncycastle.math.ec.ECPoint;
import org.bouncycastle.util.encoders.Hex;

public class BcDstu4145 {
  private static ECDomainParameters domain(String row) {
    return DSTU4145NamedCurves.getByOID(new ASN1ObjectIdentifier("1.2.804.2.1.1.1.1.3.1.1.2." + row));
  }

  private static BigInteger num(String hex) {
    return new BigInteger(1, Hex.decode(hex.length() % 2 == 0 ? hex : "0" + hex));
  }

  private static SecureRandom seeded(long seed) throws Exception {
    SecureRandom r = SecureRandom.getInstance("SHA1PRNG");
    r.setSeed(seed);
    return r;
  }

  private static double speed(String what, ECDomainParameters d, long millis) throws Exception {
    SecureRandom random = seeded(7);
    BigInteger priv = new BigInteger(d.getN().bitLength() - 1, random);
    ECPoint q = d.getG().multiply(priv).negate().normalize();
    byte[] hash = new byte[32];
    random.nextBytes(hash);
    DSTU4145Signer signer = new DSTU4145Signer();
    signer.init(true, new ParametersWithRandom(new ECPrivateKeyParameters(priv, d), random));
    BigInteger[] rs = signer.generateSignature(hash);
    DSTU4145Signer verifier = new DSTU4145Signer();
    verifier.init(false, new ECPublicKeyParameters(q, d));
    boolean sign = what.equals("sign");
    long warmEnd = System.nanoTime() + 1_000_000L * millis / 2;
    while (System.nanoTime() < warmEnd) {
      if (sign) signer.generateSignature(hash); else verifier.verifySignature(hash, rs[0], rs[1]);
    }
    long count = 0;
    long start = System.nanoTime();
    long end = start + 1_000_000L * millis;
    long now;
    do {
      if (sign) signer.generateSignature(hash); else verifier.verifySignature(hash, rs[0], rs[1]);
      ++count;
      now = System.nanoTime();
    } while (now < end);
    return count / ((now - start) / 1e9);
  }

  private static String answer(String[] f) throws Exception {
    switch (f[0]) {
      case "verify": {
        ECDomainParameters d = domain(f[1]);
        ECPoint q = d.getCurve().createPoint(num(f[2]), num(f[3]));
        DSTU4145Signer v = new DSTU4145Signer();
        v.init(false, new ECPublicKeyParameters(q, d));
        return v.verifySignature(Hex.decode(f[4]), num(f[5]), num(f[6])) ? "valid" : "invalid";
      }
      case "sign": {
        ECDomainParameters d = domain(f[1]);
        DSTU4145Signer s = new DSTU4145Signer();
        s.init(true, new ParametersWithRandom(new ECPrivateKeyParameters(num(f[2]), d),
                                              seeded(Long.parseLong(f[4]))));
        BigInteger[] rs = s.generateSignature(Hex.decode(f[3]));
        return rs[0].toString(16) + ' ' + rs[1].toString(16);
      }
      case "speed":
        return String.format("%.1f", speed(f[1], domain(f[2]), Long.parseLong(f[3])));
      default:
        return null;
    }
  }

  public static void main(String[] args) throws Exception {
    BcRequests.serve(BcDstu4145::answer);
  }
}
