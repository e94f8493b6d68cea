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

bool Runs(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Removes the compiled classes when the test binary ends.
struct TemporaryDirectory {
  std::string path;
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// The directory holding the compiled BcDigest class, or empty with *why set.
const std::string& ClassDirectory(std::string* why) {
  static std::once_flag once;
  static TemporaryDirectory temporary;
  static std::string directory, failure;
  std::call_once(once, [] {
    if (!Runs("command -v javac") || !Runs("command -v java")) {
      failure = "java/javac not installed (default-jdk-headless)";
      return;
    }
    if (access(kJar, R_OK) != 0) {
      failure = std::string(kJar) + " missing (libbcprov-java)";
      return;
    }
    char pattern[] = "/tmp/lumvarin-bc-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      failure = "cannot create a temporary directory";
      return;
    }
    temporary.path = pattern;
    const std::string support = std::string(LUMVARIN_SOURCE_DIR) + "/tests/support/";
    const std::string source =
        support + "BcDigest.java " + support + "BcDstu4145.java " + support + "BcRsa.java " + support + "BcRequests.java";
    if (!Runs("javac -nowarn -cp " + std::string(kJar) + " -d " + pattern + " " + source)) {
      failure = "javac failed on " + source;
      return;
    }
    directory = pattern;
  });
  if (why != nullptr) *why = failure;
  return directory;
}

}  // namespace

std::string BouncyCastleMissing() {
  std::string why;
  ClassDirectory(&why);
  return why;
}

std::vector<std::string> RunBouncyCastle(const std::vector<std::string>& requests,
                                         std::string* error) {
  return RunBouncyCastleClass("BcDigest", requests, error);
}

std::vector<std::string> RunBouncyCastleClass(const std::string& program,
                                              const std::vector<std::string>& requests,
                                              std::string* error) {
  std::string why;
  const std::string& directory = ClassDirectory(&why);
  if (directory.empty()) {
    if (error != nullptr) *error = why;
    return {};
  }
  const std::string input = directory + "/requests-" + std::to_string(getpid()) + ".txt";
  {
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
    if (error != nullptr && error->empty())
      *error = "java gave " + std::to_string(answers.size()) + " answers to " +
               std::to_string(requests.size()) + " requests";
    answers.clear();
  }
  return answers;
}

}  // namespace lumvarin::test
