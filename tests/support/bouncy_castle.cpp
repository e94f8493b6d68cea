/*
 * Runs Java programs built on Bouncy Castle: requests go in as lines of a file on standard input,
 * and answers come back as lines through a pipe. ClassDirectory compiles the programs on first use
 * and keeps the outcome for the life of the process, so later runs and BouncyCastleMissing read
 * the same PeerState. A run returns either one answer per request or nothing.
 */
#include "tests/support/bouncy_castle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace lumvarin::test {
namespace {

constexpr const char* kJar = "/usr/share/java/bcprov.jar";

// The command goes through the shell, which is why the builtin "command -v" works here.
bool Runs(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Removes the compiled classes when the test binary ends.
struct TemporaryDirectory {
  std::string path;
  // An empty path means no directory was made, so nothing is removed; the error_code overload
  // keeps a failed removal from throwing out of the destructor.
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// Why the peer cannot be used: `missing` when Java or the Bouncy Castle jar
// is not installed (the tests skip), `broken` when it is installed but our
// programs do not compile or cannot be placed (the tests fail: a skip would
// hide a fault of ours).
struct PeerState {
  std::string directory, missing, broken;
};

// The directory holding the compiled classes, once per process.
const PeerState& ClassDirectory() {
  static std::once_flag once;
  static TemporaryDirectory temporary;
  static PeerState state;
  std::call_once(once, [] {
    if (!Runs("command -v javac") || !Runs("command -v java")) {
      state.missing = "java/javac not installed (default-jdk-headless)";
      return;
    }
    if (access(kJar, R_OK) != 0) {
      state.missing = std::string(kJar) + " missing (libbcprov-java)";
      return;
    }
    char pattern[] = "/tmp/lumvarin-bc-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      state.broken = "cannot create a temporary directory";
      return;
    }
    // Recorded before javac runs, so the directory is removed at exit even when compilation fails.
    temporary.path = pattern;
    const std::string support = std::string(LUMVARIN_SOURCE_DIR) + "/tests/support/";
    const std::string source =
        support + "BcDigest.java " + support + "BcDstu4145.java " + support + "BcRsa.java " + support + "BcRequests.java";
    if (!Runs("javac -nowarn -cp " + std::string(kJar) + " -d " + pattern + " " + source)) {
      state.broken = "javac failed on " + source;
      return;
    }
    // Set last: a non-empty directory is how RunBouncyCastleClass knows that the classes are
    // ready.
    state.directory = pattern;
  });
  return state;
}

}  // namespace

std::string BouncyCastleMissing() { return ClassDirectory().missing; }

std::vector<std::string> RunBouncyCastle(const std::vector<std::string>& requests,
                                         std::string* error) {
  return RunBouncyCastleClass("BcDigest", requests, error);
}

std::vector<std::string> RunBouncyCastleClass(const std::string& program,
                                              const std::vector<std::string>& requests,
                                              std::string* error) {
  const PeerState& peer = ClassDirectory();
  if (peer.directory.empty()) {
    // At most one of the two is set, so joining them gives the single reason.
    if (error != nullptr) *error = peer.missing + peer.broken;
    return {};
  }
  const std::string& directory = peer.directory;
  const std::string input = directory + "/requests-" + std::to_string(getpid()) + ".txt";
  {
    // The inner scope closes the file, which flushes the requests before java reads them.
    std::ofstream out(input);
    for (const std::string& r : requests) out << r << '\n';
  }
  const std::string command =
      "java -cp " + std::string(kJar) + ":" + directory + " " + program + " < " + input;
  std::vector<std::string> answers;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::string line;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      // A line longer than 4095 characters arrives in pieces, which are joined until the newline;
      // a last line without a newline is not counted as an answer.
      line += buffer;
      if (!line.empty() && line.back() == '\n') {
        line.pop_back();
        answers.push_back(line);
        line.clear();
      }
    }
    if (pclose(pipe) != 0 && error != nullptr) *error = "java exited with an error";
  }
  std::remove(input.c_str());
  if (answers.size() != requests.size()) {
    // An earlier message, such as java's failed exit, is kept over the count mismatch.
    if (error != nullptr && error->empty())
      *error = "java gave " + std::to_string(answers.size()) + " answers to " +
               std::to_string(requests.size()) + " requests";
    answers.clear();
  }
  return answers;
}

}  // namespace lumvarin::test
