// The peer of a DSTU 4145 key agreement on the 431-bit curve, computed with
// Bouncy Castle alone: a fresh peer key e, its point P = e*G, the shared
// secret x(h*e*Q) with the card's point Q (cofactor Diffie-Hellman), and the
// 256-bit key GOST 34.311-95(Z || 00000001 || SharedInfo) the module must
// derive from it (no shared data: SharedInfo names the KDF and 256 bits).
//   java -cp bcprov.jar DstuAgreementPeer.java <card CKA_EC_POINT hex> <S-box hex, 128 bytes>
// prints "<peer CKA_EC_POINT hex> <derived key hex>". Points are the
// CKA_EC_POINT values 04 || n || compressed point, little-endian.
import java.math.BigInteger;
import java.security.SecureRandom;

import org.bouncycastle.asn1.ASN1ObjectIdentifier;
import org.bouncycastle.asn1.ua.DSTU4145NamedCurves;
import org.bouncycastle.asn1.ua.DSTU4145PointEncoder;
import org.bouncycastle.crypto.digests.GOST3411Digest;
import org.bouncycastle.crypto.params.ECDomainParameters;
import org.bouncycastle.math.ec.ECPoint;
import org.bouncycastle.util.encoders.Hex;

public class DstuAgreementPeer {
  static byte[] reversed(byte[] b) {
    byte[] r = new byte[b.length];
    for (int i = 0; i < b.length; ++i) r[i] = b[b.length - 1 - i];
    return r;
  }

  static byte[] fixed(BigInteger v, int n) {
    byte[] raw = v.toByteArray();
    byte[] out = new byte[n];
    int copy = Math.min(raw.length, n);
    System.arraycopy(raw, raw.length - copy, out, n - copy, copy);
    return out;
  }

  public static void main(String[] args) throws Exception {
    ECDomainParameters d =
        DSTU4145NamedCurves.getByOID(new ASN1ObjectIdentifier("1.2.804.2.1.1.1.1.3.1.1.2.9"));
    final int n = 54;
    byte[] cardValue = Hex.decode(args[0]);
    if (cardValue.length != n + 2 || cardValue[0] != 4 || cardValue[1] != n) {
      throw new IllegalArgumentException("not a 431-bit CKA_EC_POINT");
    }
    byte[] compressed = new byte[n];
    System.arraycopy(cardValue, 2, compressed, 0, n);
    ECPoint q = DSTU4145PointEncoder.decodePoint(d.getCurve(), reversed(compressed));

    SecureRandom random = new SecureRandom();
    BigInteger e;
    do {
      e = new BigInteger(d.getN().bitLength(), random);
    } while (e.signum() == 0 || e.compareTo(d.getN()) >= 0);
    ECPoint p = d.getG().multiply(e).normalize();
    ECPoint shared = q.multiply(d.getH().multiply(e)).normalize();
    byte[] z = fixed(shared.getAffineXCoord().toBigInteger(), n);

    byte[] sharedInfo = Hex.decode("3019300f060b2a862402010101010101050500a2060404" + "00000100");
    GOST3411Digest digest = new GOST3411Digest(Hex.decode(args[1]));
    digest.update(z, 0, z.length);
    digest.update(new byte[] {0, 0, 0, 1}, 0, 4);
    digest.update(sharedInfo, 0, sharedInfo.length);
    byte[] key = new byte[32];
    digest.doFinal(key, 0);

    byte[] peer = reversed(fixed(new BigInteger(1, DSTU4145PointEncoder.encodePoint(p)), n));
    System.out.println("0436" + Hex.toHexString(peer) + " " + Hex.toHexString(key));
  }
}
