/*
 * Gives lock tests a Manager opened on a fresh state folder inside a temporary directory. It also
 * supplies a clock the test moves with advance, and a one-iteration PBKDF2 whose calls are counted
 * in derivations. options() wires both into the Manager, and clock reads and advances share
 * clockMu so they don't race across threads.
 */
#pragma once
// A manager in a fresh folder with a settable clock and a counted, cheap
// key derivation (one PBKDF2 iteration), for tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "managedlock/manager.h"
#include "testing/testsupport.h"

namespace tavrin::managedlock::testfixture {

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stateDir = dir / "state";
    // Mode 0700 leaves the folder usable only by its owner; a failed mkdir stops the test in
    // SetUp.
    ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
    publicPath = dir / "agent-lock.json";
  }

  Options options() {
    Options o;
    o.now = [this] {
      std::lock_guard lk(clockMu);
      return t;
    };
    o.derive = [this](std::string_view pin, const Bytes& salt) {
      derivations++;
      return crypto::Pbkdf2Sha256(pin, salt, 1, 32);
    };
    return o;
  }

  std::unique_ptr<Manager> open() {
    auto m = Manager::Open(stateDir, publicPath, options());
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    // On failure the error is recorded and null is returned, so the test fails without throwing.
    return m ? std::move(*m) : nullptr;
  }

  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(clockMu);
    t += d;
  }
  Time clockNow() {
    std::lock_guard lk(clockMu);
    return t;
  }

  // Same file name as kStateFileName.
  std::string statePath() const { return stateDir + "/managed-lock.json"; }
  json::Json stored() const { return json::Parse(testing::ReadFile(statePath())).value(); }
  json::Json published() const { return json::Parse(testing::ReadFile(publicPath)).value(); }

  testing::TempDir dir;
  std::string stateDir;
  std::string publicPath;
  std::mutex clockMu;
  Time t = FromUnix(1767225600);  // 2026-01-01T00:00:00Z
  std::atomic<int> derivations{0};
};

inline const std::string kLockID = "6f1c1f7e-0b0a-4c39-9d6f-3f8f4a1d2b11";

}  // namespace tavrin::managedlock::testfixture
