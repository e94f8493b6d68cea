// Bouncy Castle (Debian's libbcprov-java) as a peer: compiles
// tests/support/BcDigest.java, BcDstu4145.java and BcRsa.java, with the request loop they share
// (BcRequests.java), once into a temporary directory and runs one of them on a batch of requests
// (the request lines are described in its file).
#pragma once

#include <string>
#include <vector>

namespace lumvarin::test {

// Why the peer is not installed (java, javac or /usr/share/java/bcprov.jar
// missing), for a GTEST_SKIP message; empty when it is installed. A peer that
// is installed but fails to compile our programs is not "missing": the run
// calls below then return nothing with *error set, so the tests fail.
std::string BouncyCastleMissing();

// One answer line per request line; empty on failure (with *error set).
std::vector<std::string> RunBouncyCastle(const std::vector<std::string>& requests,
                                         std::string* error);

// The same with another program of tests/support (BcDstu4145: DSTU 4145
// signatures).
std::vector<std::string> RunBouncyCastleClass(const std::string& program,
                                              const std::vector<std::string>& requests,
                                              std::string* error);

}  // namespace lumvarin::test
