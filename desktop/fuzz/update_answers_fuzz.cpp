// What the update check and onboarding read from servers: a signed release
// (read by every reader alike and written back to itself, then verified
// against two signers who signed nothing, which must refuse it), a release's
// version text, and an error answer's body. Nothing crashes or hangs.
#include "crypto/keypair.h"
#include "desktop/src/node/http.h"
#include "desktop/src/update/update.h"
#include "fuzz_target.h"
#include "record_fuzz.h"

namespace qvl::fuzz::update_answers_target {
namespace {

const release::Signers& nobody() {
  static const release::Signers s = [] {
    release::Signers out;
    for (int i = 0; i < 2; ++i) out.signers.push_back(KeyPair::generate(Alg::MlDsa44).value().address());
    out.threshold = 2;
    return out;
  }();
  return s;
}

}  // namespace
}  // namespace qvl::fuzz::update_answers_target

QVL_FUZZ_TARGET(update_answers) {
  using namespace qvl::fuzz::update_answers_target;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<uint64_t> version = desktop::parse_version(text);
  fuzz::require(version.size() == static_cast<size_t>(std::count(text.begin(), text.end(), '.')) + 1);

  fuzz::require(desktop::request_error_text(503, text).starts_with("HTTP 503: "));

  fuzz::record_roundtrip<release::SignedRelease>(data, size, [&](const release::SignedRelease& r) {
    fuzz::require(!release::verify(nobody(), r).ok());
    (void)desktop::verify_download(r.release, "a", text);
  });
  return 0;
}
