// The extra trusted roots a client adds to the system's certificate store.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "taskmill/providers/http.h"

namespace taskmill::providers {

namespace {

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // "error:0680007B:asn1 encoding routines::header too long": keep the reason.
  std::string_view text(buf);
  auto colon = text.rfind(':');
  return std::string(colon == std::string_view::npos ? text : text.substr(colon + 1));
}

}  // namespace

RootCertificates::~RootCertificates() {
  for (void* cert : certs_) X509_free(static_cast<X509*>(cert));
}

std::shared_ptr<RootCertificates> RootCertificates::empty() {
  return std::shared_ptr<RootCertificates>(new RootCertificates());
}

Result<void> RootCertificates::add_pem_bundle(std::string_view pem) {
  std::vector<X509*> parsed;
  decltype(seen_) fresh;  // blocks of this bundle; kept only if it succeeds
  auto free_parsed = [&] {
    for (X509* cert : parsed) X509_free(cert);
  };
  std::size_t pos = 0;
  while (true) {
    std::size_t begin = pem.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    std::size_t label_start = begin + 11;
    std::size_t label_end = pem.find("-----", label_start);
    std::size_t line_end = pem.find('\n', label_start);
    auto line_no = [&] { return 1 + std::count(pem.begin(), pem.begin() + begin, '\n'); };
    if (label_end == std::string_view::npos || label_end > line_end) {
      free_parsed();
      return fail(ErrorKind::kMessage, "malformed PEM header at line " + std::to_string(line_no()));
    }
    std::string_view label = pem.substr(label_start, label_end - label_start);
    std::string end_marker = "-----END " + std::string(label) + "-----";
    std::size_t end = pem.find(end_marker, label_end + 5);
    if (end == std::string_view::npos) {
      free_parsed();
      return fail(ErrorKind::kMessage, "PEM section " + std::string(label) + " at line " +
                                           std::to_string(line_no()) + " has no end marker");
    }
    std::size_t after = end + end_marker.size();
    if (label == "CERTIFICATE") {
      std::string_view block = pem.substr(begin, after - begin);
      // System stores list each root several times (a bundle, a file per root, hash links
      // to those files), and decoding a certificate is the expensive step.
      if (seen_.contains(block) || !fresh.insert(std::string(block)).second) {
        pos = after;
        continue;
      }
      BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
      X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
      if (cert == nullptr) {
        std::string reason = openssl_error_text();
        free_parsed();
        return fail(ErrorKind::kMessage, "invalid certificate in PEM section at line " +
                                             std::to_string(line_no()) + ": " + reason);
      }
      parsed.push_back(cert);
    }
    pos = after;
  }
  for (X509* cert : parsed) certs_.push_back(cert);
  seen_.merge(fresh);
  return {};
}

}  // namespace taskmill::providers
