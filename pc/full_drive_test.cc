// A save place on a drive too small for what a phone starts to send.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/fsutil.h"
#include "pc/handlers.h"
#include "pc/arrive/place.h"
#include "tests/support/fake_request.h"
#include "tests/support/small_drive.h"
#include "tests/support/test_app.h"

namespace {

// 0 when the start is answered 507 with the full-drive text and leaves no file behind.
int startTooBig(int64_t alreadyThere, int64_t size) {
  TestApp t;  // its place reports no free space figure, so only the drive itself can say no
  if (!mountSmallDrive(t.place().root, 1 << 20)) return kNoSmallDrive;
  auto start = [&](int64_t n, const std::string& name) {
    FakeRequest req("POST", "/p/t/start", nlohmann::json{{"name", name}, {"size", n}}.dump());
    http::Response res;
    startUpload(*t.app, req, res);
    return res;
  };
  if (alreadyThere > 0 && start(alreadyThere, "first.jpg").status != 200) return 1;
  http::Response res = start(size, "big.mov");
  if (res.status != 507) return 2;
  if (res.body.find("is full. Free up space") == std::string::npos) return 3;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(t.place().root, ec))
    if (e.path().filename() == "big.mov.partial") return 4;
  // The name is given back: nothing holds it, and a start that fits gets it.
  if (t.app->state.uploads.size() != (alreadyThere > 0 ? 1u : 0u)) return 5;
  http::Response fits = start(1000, "big.mov");
  auto answer = nlohmann::json::parse(fits.body, nullptr, false);
  if (fits.status != 200 || !answer.is_object()) return 6;
  auto made = t.app->state.uploads.find(answer.value("id", ""));
  if (made == t.app->state.uploads.end() || made->second.name != "big.mov") return 7;
  return 0;
}

TEST(FullDrive, AStartTheDriveCannotHoldIsAnsweredAsFull) {
  struct Case {
    const char* what;
    int64_t alreadyThere, size;
  };
  for (Case c : {Case{"larger than the drive", 0, 4 << 20}, Case{"larger than what is left", 700 << 10, 600 << 10}}) {
    SCOPED_TRACE(c.what);
    auto code = inOwnMountSpace([&] { return startTooBig(c.alreadyThere, c.size); });
    if (!code) GTEST_SKIP() << "no mount namespace for a small drive here";
    EXPECT_EQ(*code, 0);
  }
}

}  // namespace
