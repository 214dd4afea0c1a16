// A cpp-httplib TLS server on 127.0.0.1 for the duration of one test, with a certificate of its
// own making for that address: a client trusts it only when told to (`write_certificate` gives
// the file). Header-only, like local_http_server.hpp.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace kelvra::testing {

class LocalHttpsServer {
 public:
  LocalHttpsServer() : key_(EVP_EC_gen("P-256")), cert_(X509_new()) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_.get(), name);
    // Clients match an address against the alternative names, not the common name.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_.get(), cert_.get(), nullptr, nullptr, 0);
    for (const auto& [ext_name, value] :
         {std::pair{"subjectAltName", "IP:127.0.0.1"}, std::pair{"basicConstraints", "CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, ext_name, value);
      X509_add_ext(cert_.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
    server = std::make_unique<httplib::SSLServer>(cert_.get(), key_.get());
  }
  ~LocalHttpsServer() {
    if (server) server->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<httplib::SSLServer> server;

  void start() {
    ASSERT_TRUE(server->is_valid());
    port_ = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server->listen_after_bind(); });
    for (int i = 0; i < 500 && !server->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Writes the server's certificate as PEM to `path`, for a client to trust.
  void write_certificate(const std::filesystem::path& path) const {
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_X509(out, cert_.get());
    std::fclose(out);
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kelvra::testing
