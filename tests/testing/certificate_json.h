// The JSON of a certificate record with nothing in it (an APK whose
// certificate could not be read), as packages.json and apkcert write it.
#pragma once

#include <string>

namespace testing_support {

// The object at nesting depth `depth` (its members one level deeper, four
// spaces a level), from its "{" to its "}".
inline std::string EmptyCertificateJson(int depth) {
  const std::string in(static_cast<size_t>(depth + 1) * 4, ' ');
  return "{\n" + in + "\"Md5\": \"\",\n" + in + "\"Sha1\": \"\",\n" + in + "\"Sha256\": \"\",\n" +
         in + "\"ValidFrom\": \"0001-01-01T00:00:00Z\",\n" + in +
         "\"ValidTo\": \"0001-01-01T00:00:00Z\",\n" + in + "\"Issuer\": \"\",\n" + in +
         "\"Subject\": \"\",\n" + in + "\"SignatureAlgorithm\": \"\",\n" + in +
         "\"SerialNumber\": null\n" + std::string(static_cast<size_t>(depth) * 4, ' ') + "}";
}

}  // namespace testing_support
