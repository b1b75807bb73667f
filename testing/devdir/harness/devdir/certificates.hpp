// Certificates for the TLS tests: a certificate authority of the test's own and three server
// certificates signed by it, made with the openssl command in a temporary folder of their own,
// removed with the object.
//
//   devdir::TestCertificates certs;
//   devdir::Harness dd(certs.serve(certs.valid), certs.ca());
//   auto client = DirectoryClient::create(dd.base(), token, {.ca_file = certs.ca()});
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace devdir {

class TestCertificates {
 public:
  struct Pair {
    std::string cert;
    std::string key;
  };

  TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "devdir-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Zolva test authority"});
    valid = issue("valid", "IP:127.0.0.1,DNS:localhost", "2");
    other_name = issue("other", "DNS:other.example", "2");
    expired = issue("expired", "IP:127.0.0.1,DNS:localhost", "-1");  // its end lies before its start
  }
  ~TestCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  std::string ca() const { return path("ca.pem"); }
  // devdir's arguments for serving with the pair.
  static std::vector<std::string> serve(const Pair& p) { return {"--tls-cert", p.cert, "--tls-key", p.key}; }

  Pair valid;       // for 127.0.0.1 and localhost
  Pair other_name;  // for other.example only
  Pair expired;     // for 127.0.0.1 and localhost, no longer valid

 private:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  Pair issue(const std::string& name, const std::string& names, const std::string& days) {
    Pair p{path(name + ".pem"), path(name + ".key")};
    std::ofstream(path(name + ".ext")) << "subjectAltName=" << names << "\n";
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p.key,
         "-out", path(name + ".csr"), "-subj", "/CN=" + name});
    run({"x509", "-req", "-in", path(name + ".csr"), "-CA", ca(), "-CAkey", path("ca.key"),
         "-CAcreateserial", "-out", p.cert, "-days", days, "-extfile", path(name + ".ext")});
    return p;
  }

  // openssl with these arguments, no shell between; its chatter goes nowhere.
  static void run(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("openssl", argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("openssl " + args[1] + " failed");
    }
  }

  std::filesystem::path dir_;
};

}  // namespace devdir
