// apkcert: prints, for each APK named on the command line, what the packages
// module would record about it: one JSON object per file with the file name,
// whether the signature verified, the error text (or null) and the signing
// certificate in the packages.json form. Exit status 0 when every file
// verified, 1 otherwise, 2 for a usage error.
#include <cstdio>
#include <string>

#include "apk/verify_certificate.h"
#include "support/json/json.h"

namespace {

// One file's report. The certificate is the empty record when none was read,
// as packages.json writes it.
struct Report {
  std::string file;
  tarnwick::apk::CertificateCheck check;

  void WriteJson(support::json::Writer& w) const {
    w.BeginObject();
    w.Field("file", file);
    w.Field("verified", check.verified);
    if (check.error) {
      w.Field("error", check.error->message());
    } else {
      w.Field("error", nullptr);
    }
    w.Field("certificate", check.certificate.value_or(tarnwick::apk::CertificateInfo{}));
    w.EndObject();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: apkcert FILE...\n", stderr);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    Report report{argv[i], tarnwick::apk::VerifyCertificate(argv[i])};
    if (!report.check.verified) status = 1;
    auto text = support::json::Marshal(report, 4);
    if (!text) {
      std::fprintf(stderr, "apkcert: %s: %s\n", argv[i], text.error().message().c_str());
      status = 1;
      continue;
    }
    std::fputs(text->c_str(), stdout);
    std::fputc('\n', stdout);
  }
  return status;
}
