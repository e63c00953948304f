/*
 * Runs the Mover against a fake receiver, a stepping clock, a fake Photos library and a fake
 * platform. Each test builds a folder or a library, connects through the fixture, and drives the
 * operations in the window's order. It then asserts on the published view and on what the fakes
 * recorded: files held, calls made, files trashed, assets deleted.
 */
#include "MacSender/mover.h"

#include <gtest/gtest.h>

#include "MacSender/fake_platform.h"
#include "tests/support/fake_receiver.h"
#include "tests/support/step_clock.h"
#include "MacSender/window.h"

namespace mac {
namespace {

using testing::at;
using testing::FakeLibrary;
using testing::FakePlatform;
using testing::FolderTest_;
namespace fs = std::filesystem;

class MoverTest : public FolderTest_ {
 protected:
  // A shared pointer because Mover takes the client as a shared HTTP client, and the test keeps
  // reaching into the receiver's files, calls and hook.
  std::shared_ptr<FakeReceiver> fake = std::make_shared<FakeReceiver>();
  StepClock clock;
  FakeLibrary lib;
  FakePlatform sys;
  std::unique_ptr<Mover> mover;

  // The found address makes the Mover autoFilled, and the ticker is off so no timer thread redraws
  // the speed during a test; a working connection must end in choose.
  void start() {
    lib.temp = dir / "tmp";
    fs::create_directories(lib.temp);
    sys.library = &lib;
    sys.found = "10.0.0.213:8765/441350";
    mover = std::make_unique<Mover>(sys, fake, clock, false);
    mover->prepare();
    ASSERT_EQ(mover->view().stage, Stage::choose);
  }
};

TEST_F(MoverTest, FolderWithNothingToMoveSaysSo) {
  put("Docs/letter.pdf", "x");
  start();
  mover->choose(dir / "Docs");
  auto v = mover->view();
  EXPECT_EQ(v.stage, Stage::choose);
  // Only media is listed by default, so a lone PDF leaves nothing, and the hint is added because
  // mediaOnly is on.
  EXPECT_EQ(v.message, "No photos and videos found in Docs. Untick \"Only photos and videos\" to move every file.");
  mover->setMediaOnly(false);
  mover->choose(dir / "Docs");
  EXPECT_EQ(mover->view().stage, Stage::ready);
  EXPECT_EQ(mover->view().what, "files");
}

TEST_F(MoverTest, FolderSendThenFreeOnlyWhatTheReceiverHoldsByContent) {
  put("Pics/a.jpg", "aaaa");
  put("Pics/b.jpg", "bbbb");
  put("Pics/c.jpg", "cccc");
  put("Pics/gone.jpg", "gggg");
  // The receiver already holds a different b.jpg of the same size (another camera's file).
  fake->files["Pics/b.jpg"] = {"BBBB", 0};
  start();
  mover->choose(dir / "Pics");
  auto v = mover->view();
  ASSERT_EQ(v.stage, Stage::ready);
  // Four listed, one taken as there (b), three to send at 4 bytes each, so bytesTotal is 12.
  EXPECT_EQ(v.total, 4);
  EXPECT_EQ(v.already, 1);
  EXPECT_EQ(v.todo, 3);
  EXPECT_EQ(v.bytesTotal, 12);
  fs::remove(dir / "Pics/gone.jpg");  // vanishes before it is sent
  mover->setFreeAfter(false);
  mover->start();
  EXPECT_EQ(sys.awake, 1);  // the computer kept awake for the send
  v = mover->view();
  EXPECT_EQ(v.stage, Stage::done);
  EXPECT_EQ(v.done, 3);
  // The file removed after the check cannot be sent and shows up as a problem, while the send
  // still reaches done with 3.
  EXPECT_EQ(v.problems, (std::vector<std::string>{"gone.jpg"}));
  // Freeing compares content, so b.jpg is held back as freeKept; a and c give 2 files and 8 bytes.
  EXPECT_EQ(v.freeCount, 2);  // a and c; b's content is not on the receiver
  EXPECT_EQ(v.freeKept, 1);
  EXPECT_EQ(v.freeBytes, 8);
  mover->freeUp();
  v = mover->view();
  EXPECT_EQ(sys.trashed, (std::vector<fs::path>{dir / "Pics/a.jpg", dir / "Pics/c.jpg"}));
  EXPECT_TRUE(fs::exists(dir / "Pics/b.jpg"));
  // 8 bytes round to 0 MB in the message.
  EXPECT_EQ(v.freeMsg, "Freed about 0 MB on this Mac. Files are in the Trash.");
  EXPECT_EQ(v.freeCount, 0);
  // The lines for the receiver's log: sending, finished, can be freed, freed.
  mover.reset();
  EXPECT_EQ(fake->callsTo("POST log").size(), 4u);
}

TEST_F(MoverTest, EverythingAlreadyThereGoesStraightToDone) {
  put("Pics/a.jpg", "aaaa");
  fake->files["Pics/a.jpg"] = {"aaaa", 0};
  start();
  mover->choose(dir / "Pics");
  auto v = mover->view();
  EXPECT_EQ(v.stage, Stage::done);
  EXPECT_EQ(v.done, 0);
  EXPECT_EQ(v.freeCount, 1);
}

TEST_F(MoverTest, NetworkLossFailsThenTryAgainSendsOnlyTheRest) {
  put("Pics/a.jpg", "aaaa");
  put("Pics/b.jpg", "bbbb");
  start();
  mover->choose(dir / "Pics");
  // Every request for b.jpg gets a network error, while a.jpg goes through normally.
  fake->hook = [&](const http::ClientRequest&, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
    if (sub.find("b.jpg") != std::string::npos) return Result<http::ClientResponse>(fail("Network is unreachable"));
    return std::nullopt;
  };
  mover->start();
  auto v = mover->view();
  EXPECT_EQ(v.stage, Stage::failed);
  EXPECT_EQ(v.message, "No answer from the new computer (Network is unreachable).");
  // The retries sleep on the step clock, which counts them instead of waiting.
  EXPECT_EQ(clock.sleeps.size(), 8u);  // the retries of b.jpg, on the clock
  {
    std::lock_guard lock(fake->mu);
    fake->hook = nullptr;
    fake->calls.clear();
  }
  mover->tryAgain();
  v = mover->view();
  EXPECT_EQ(v.stage, Stage::done);
  // Only b.jpg is posted again, since the new check finds a.jpg on the receiver.
  EXPECT_EQ(fake->callsTo("POST one").size(), 1u);
  EXPECT_TRUE(fake->files.contains("Pics/b.jpg"));
}

TEST_F(MoverTest, PhotosSendOriginalsAndFreeAnAssetOnlyWhenEveryResourceIsConfirmed) {
  // Each asset lists its resources as type, original name and content; type 5 is not among the
  // sent types.
  lib.add("live", at(2020, 5, 1), {{kPhoto, "IMG_1.HEIC", "still"}, {kPairedVideo, "IMG_1.MOV", "moving"}});
  lib.add("edited", at(2020, 5, 2), {{kPhoto, "IMG_2.JPG", "original"}, {5, "FullSizeRender.jpg", "edited!"}});
  lib.add("broken", at(2020, 5, 3), {{kPhoto, "IMG_3.JPG", "three"}, {kPairedVideo, "IMG_3.MOV", "vid"}});
  lib.add("other", at(2020, 5, 4), {{kPhoto, "IMG_4.JPG", "four"}});
  lib.broken.insert({"broken", 1});
  // Same name and size, other content: confirmed by the first check, never by content.
  fake->files["Photos Library/2020/05/IMG_4.JPG"] = {"FOUR", 0};
  start();
  mover->choosePhotos();
  auto v = mover->view();
  ASSERT_EQ(v.stage, Stage::ready);
  EXPECT_EQ(v.already, 1);
  EXPECT_EQ(v.todo, 5);
  mover->setFreeAfter(false);
  mover->start();
  v = mover->view();
  EXPECT_EQ(v.stage, Stage::done);
  EXPECT_EQ(v.done, 5);
  // IMG_3's video is marked broken in the fake and fails with the iCloud reason, but the send
  // still ends in done.
  EXPECT_EQ(v.problems, (std::vector<std::string>{"Photos Library/2020/05/IMG_3.MOV (The file is only in iCloud)"}));
  EXPECT_EQ(fake->files["Photos Library/2020/05/IMG_2.JPG"].data, "original");
  EXPECT_FALSE(fake->files.contains("Photos Library/2020/05/FullSizeRender.jpg"));
  EXPECT_EQ(fake->files["Photos Library/2020/05/IMG_1.MOV"].data, "moving");
  EXPECT_EQ(v.freeCount, 2);  // live and edited; broken lacks its video, other holds other content
  // still (5), moving (6) and original (8): only the assets whose every sent resource is confirmed
  // by content.
  EXPECT_EQ(v.freeBytes, 5 + 6 + 8);
  EXPECT_TRUE(fs::is_empty(lib.temp));  // every export removed

  // An empty error stands for a cancelled deletion, which leaves the photos in place.
  lib.deleteError = "";
  mover->freeUp();
  EXPECT_EQ(mover->view().freeMsg, "The photos were not deleted (cancelled). They are still in the Photos app.");
  // Finds the freeable assets again before the second try, which then deletes both live and
  // edited.
  mover->findFreeable();
  lib.deleteError.reset();
  mover->freeUp();
  EXPECT_EQ(lib.deleted, (std::vector<std::string>{"live", "edited"}));
  EXPECT_EQ(mover->view().freeMsg,
            "Freed about 0 MB on this Mac. Photos are in Recently Deleted in the Photos app for 30 days, then gone for good.");
}

TEST_F(MoverTest, FreeMessageGivesTheSizeInDecimalUnits) {
  // Sized by the library's reported size (the fake's bytes are few, and it compares no sizes).
  lib.add("p", at(2020, 1, 1), {{kPhoto, "IMG.JPG", "x"}});
  // The library's reported size drives the totals rather than the fake bytes.
  lib.list[0].resources[0].size = 1'200'000'000;
  fake->sizeCheck = false;
  start();
  mover->choosePhotos();
  // The same 1,200,000,000 bytes show as 1.1 GB here and as 1.2 GB in the free message below.
  EXPECT_EQ(fmt(mover->view().bytesTotal), "1.1 GB");
  mover->start();  // freeing after the send is on by default, without asking
  auto v = mover->view();
  EXPECT_EQ(lib.deleted, (std::vector<std::string>{"p"}));
  EXPECT_EQ(v.freeMsg,
            "Freed about 1.2 GB on this Mac. Photos are in Recently Deleted in the Photos app for 30 days, then gone "
            "for good.");
}

TEST_F(MoverTest, RefusedPhotosAccess) {
  // Refusing access makes choosePhotos fail with the permission message.
  lib.access = false;
  start();
  mover->choosePhotos();
  auto v = mover->view();
  EXPECT_EQ(v.stage, Stage::failed);
  EXPECT_EQ(v.message,
            "Pelorin needs permission to read your photos. Open System Preferences > Security & Privacy > Privacy > "
            "Photos, tick Pelorin, then click Try again.");
}

TEST_F(MoverTest, BadAddressAndExpiredCode) {
  sys.saved = "10.0.0.1/12";
  Mover m(sys, fake, clock);
  EXPECT_FALSE(m.view().autoFilled);
  EXPECT_EQ(m.view().address, "10.0.0.1/12");
  // Cleared so the next check proves that prepare saves the address even though it is malformed.
  sys.saved.reset();
  m.prepare();
  EXPECT_EQ(sys.saved, "10.0.0.1/12");
  EXPECT_EQ(m.view().stage, Stage::failed);
  EXPECT_EQ(m.view().message.substr(0, 35), "That address doesn't look right. Ty");
  fake->hook = [](const http::ClientRequest&, const std::string&) -> std::optional<Result<http::ClientResponse>> {
    // Every request now gets a 403, as a receiver would answer an expired code.
    return FakeReceiver::status(403, "This address has expired.");
  };
  m.setAddress("10.0.0.1:8765/123456");
  m.tryAgain();  // no uploader yet: connects again
  EXPECT_EQ(m.view().message, "The new computer didn't accept that address. Check the six digits at the end.");
}

}  // namespace
}  // namespace mac
