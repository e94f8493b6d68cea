// Rates measured by the Bouncy Castle request programs of tests/support
// (BcDigest, BcDstu4145, BcRsa over BcRequests) in a JVM of their own: the programs are
// compiled together once per process into a temporary directory, and each
// request line's answer, one number, is kept for the rest of the process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace lumvarin::bench {

inline constexpr const char* kBouncyCastleJar = "/usr/share/java/bcprov.jar";

// The number program prints for the request line; 0 when Java, Bouncy
// Castle or the program is missing or fails.
inline double BouncyCastleRate(const std::string& program, const std::string& request) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, double> answers;
  static std::string classes;  // the compiled directory; empty when compiling failed
  static bool compiled = false;
  const std::lock_guard<std::mutex> lock(mutex);
  const auto key = std::make_pair(program, request);
  if (const auto it = answers.find(key); it != answers.end()) return it->second;
  if (!compiled) {
    compiled = true;
    std::string support = __FILE__;
    support = support.substr(0, support.rfind("/bench/")) + "/tests/support/";
    static char dir[] = "/tmp/lumvarin-bcbench-XXXXXX";
    const std::string sources = support + "BcDigest.java " + support + "BcDstu4145.java " + support + "BcRsa.java " +
                                support + "BcRequests.java";
    if (mkdtemp(dir) != nullptr) {
      if (std::system(("javac -nowarn -cp " + std::string(kBouncyCastleJar) + " -d " + dir + " " + sources +
                       " >/dev/null 2>&1")
                          .c_str()) == 0) {
        classes = dir;
      }
      std::atexit([] { static_cast<void>(std::system(("rm -rf " + std::string(dir)).c_str())); });
    }
  }
  double rate = 0;
  if (!classes.empty()) {
    const std::string command = "echo '" + request + "' | java -cp " + std::string(kBouncyCastleJar) + ":" +
                                classes + " " + program + " 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
      if (std::fscanf(pipe, "%lf", &rate) != 1) rate = 0;
      pclose(pipe);
    }
  }
  answers[key] = rate;
  return rate;
}

}  // namespace lumvarin::bench
