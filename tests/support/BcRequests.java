// The request loop of the Bouncy Castle peer programs (BcDigest, BcDstu4145,
// BcRsa): requests from standard input, one per line, split into fields at
// white space; blank lines are skipped. Each request is answered by one line
// (what the handler returns), all printed together once the input ends.
import java.io.BufferedReader;
import java.io.InputStreamReader;

public final class BcRequests {
  public interface Handler {
    // The answer to one request, or null for an unknown request name f[0].
    String answer(String[] f) throws Exception;
  }

  private BcRequests() {}

  public static void serve(Handler handler) throws Exception {
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    StringBuilder out = new StringBuilder();
    String line;
    while ((line = in.readLine()) != null) {
      String[] f = line.trim().split("\\s+");
      if (f.length == 0 || f[0].isEmpty()) continue;
      String answer = handler.answer(f);
      out.append(answer != null ? answer : "error unknown request " + f[0]).append('\n');
    }
    System.out.print(out);
  }
}
