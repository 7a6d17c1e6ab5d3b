#include "platform/Fiber.h"
#include "platform/LastError.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test's fibers talk to the main fiber through this.
struct Scene {
  void* main = nullptr;
  void* a = nullptr;
  void* b = nullptr;
  std::vector<std::string> log;
  int counter = 0;
};
Scene* g_scene = nullptr;

void WINAPI Counter(LPVOID param) {
  auto* scene = static_cast<Scene*>(param);
  EXPECT_EQ(GetCurrentFiber(), scene->a);
  for (;;) {
    ++scene->counter;
    SwitchToFiber(scene->main);
  }
}

}  // namespace

TEST(Fiber, SwitchRoundTripsKeepRegistersAndLocals) {
  Scene scene;
  scene.main = ConvertThreadToFiber(nullptr);
  ASSERT_NE(scene.main, nullptr);
  EXPECT_EQ(GetCurrentFiber(), scene.main);
  EXPECT_EQ(ConvertThreadToFiber(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_FIBER));

  scene.a = CreateFiberEx(4096, 0x20000, FIBER_FLAG_FLOAT_SWITCH, Counter, &scene);
  ASSERT_NE(scene.a, nullptr);
  volatile double kept = 1.5;  // lives across the switches in callee-saved state
  for (int i = 1; i <= 1000; ++i) {
    SwitchToFiber(scene.a);
    ASSERT_EQ(scene.counter, i);
    kept = kept * 1.0;
  }
  EXPECT_EQ(kept, 1.5);
  EXPECT_EQ(GetCurrentFiber(), scene.main);
  DeleteFiber(scene.a);
  EXPECT_TRUE(ConvertFiberToThread());
  EXPECT_EQ(GetCurrentFiber(), nullptr);
  EXPECT_FALSE(ConvertFiberToThread());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_THREAD));
}

namespace {

// Fiber A: throws, and switches away while inside its catch block and again
// while unwinding (from a destructor). Fiber B does the same with its own
// exception in between. Each must see only its own exception state.
struct SwitchesWhileUnwinding {
  Scene* scene;
  const char* who;
  ~SwitchesWhileUnwinding() {
    scene->log.push_back(std::string(who) + " unwinding, uncaught=" +
                         std::to_string(std::uncaught_exceptions()));
    SwitchToFiber(scene->main);
    scene->log.push_back(std::string(who) + " back in unwinding, uncaught=" +
                         std::to_string(std::uncaught_exceptions()));
  }
};

std::string CurrentMessage() {
  try {
    if (auto e = std::current_exception()) std::rethrow_exception(e);
    return "none";
  } catch (const std::exception& e) {
    return e.what();
  }
}

void WINAPI Thrower(LPVOID param) {
  const char* who = static_cast<const char*>(param);
  Scene* scene = g_scene;
  try {
    SwitchesWhileUnwinding guard{scene, who};
    throw std::runtime_error(std::string("from ") + who);
  } catch (const std::exception& e) {
    scene->log.push_back(std::string(who) + " caught " + e.what());
    SwitchToFiber(scene->main);
    // Another fiber threw and caught in between: still ours.
    scene->log.push_back(std::string(who) + " still has " + CurrentMessage());
  }
  scene->log.push_back(std::string(who) + " after catch has " + CurrentMessage());
  for (;;) SwitchToFiber(scene->main);
}

}  // namespace

TEST(Fiber, EachFiberKeepsItsOwnExceptionState) {
  Scene scene;
  g_scene = &scene;
  scene.main = ConvertThreadToFiber(nullptr);
  static char a[] = "A", b[] = "B";
  scene.a = CreateFiberEx(0, 0, 0, Thrower, a);
  scene.b = CreateFiberEx(0, 0, 0, Thrower, b);
  ASSERT_TRUE(scene.a && scene.b);

  try {
    throw std::logic_error("main's own");
  } catch (const std::exception&) {
    // Switch out and back while the main fiber itself is inside a catch.
    SwitchToFiber(scene.a);  // A unwinding (1 uncaught)
    EXPECT_EQ(std::uncaught_exceptions(), 0);
    EXPECT_EQ(CurrentMessage(), "main's own");
    SwitchToFiber(scene.b);  // B unwinding
    SwitchToFiber(scene.a);  // A: back in unwinding, then caught
    SwitchToFiber(scene.b);  // B: back in unwinding, then caught
    EXPECT_EQ(CurrentMessage(), "main's own");
    SwitchToFiber(scene.a);  // A still has its own, then leaves the catch
    SwitchToFiber(scene.b);
    EXPECT_EQ(CurrentMessage(), "main's own");
  }
  EXPECT_EQ(CurrentMessage(), "none");
  const std::vector<std::string> expected = {
      "A unwinding, uncaught=1",
      "B unwinding, uncaught=1",
      "A back in unwinding, uncaught=1",
      "A caught from A",
      "B back in unwinding, uncaught=1",
      "B caught from B",
      "A still has from A",
      "A after catch has none",
      "B still has from B",
      "B after catch has none",
  };
  EXPECT_EQ(scene.log, expected);
  DeleteFiber(scene.a);
  DeleteFiber(scene.b);
  ConvertFiberToThread();
  g_scene = nullptr;
}

TEST(Fiber, StackHasAGuardPageBelowIt) {
  void* main = ConvertThreadToFiber(nullptr);
  void* f = CreateFiberEx(0, 0x20000, 0, Counter, nullptr);
  ASSERT_NE(f, nullptr);
  size_t size = 0;
  auto* base = static_cast<char*>(plat::FiberStackBase(f, &size));
  ASSERT_NE(base, nullptr);
  EXPECT_GE(size, std::max<size_t>(0x20000, plat::kFiberStackFloor));
  const auto guard = reinterpret_cast<uintptr_t>(base) - plat::FiberGuardSize();

  // /proc/self/maps shows the page below the stack without any access.
  FILE* maps = std::fopen("/proc/self/maps", "r");
  ASSERT_NE(maps, nullptr);
  char line[512];
  std::string guardPerms, stackPerms;
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long lo, hi;
    char perms[8];
    if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
    if (guard >= lo && guard < hi) guardPerms = perms;
    if (reinterpret_cast<uintptr_t>(base) >= lo && reinterpret_cast<uintptr_t>(base) < hi)
      stackPerms = perms;
  }
  std::fclose(maps);
  EXPECT_EQ(guardPerms.substr(0, 3), "---");
  EXPECT_EQ(stackPerms.substr(0, 3), "rw-");
  EXPECT_DEATH(*reinterpret_cast<volatile char*>(guard + 16) = 1, "");

  // A freed stack is reused by the next fiber of the same size.
  DeleteFiber(f);
  void* g = CreateFiberEx(0, 0x20000, 0, Counter, nullptr);
  size_t size2 = 0;
  EXPECT_EQ(plat::FiberStackBase(g, &size2), base);
  DeleteFiber(g);
  ConvertFiberToThread();
  (void)main;
}

TEST(Fiber, ControllersOnSeveralThreadsSwitchIndependently) {
  std::vector<std::thread> threads;
  std::vector<int> counts(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &counts] {
      Scene scene;
      scene.main = ConvertThreadToFiber(nullptr);
      scene.a = CreateFiberEx(0, 0, 0, Counter, &scene);
      for (int i = 0; i < 10000; ++i) SwitchToFiber(scene.a);
      counts[t] = scene.counter;
      DeleteFiber(scene.a);
      ConvertFiberToThread();
    });
  }
  for (auto& th : threads) th.join();
  for (int c : counts) EXPECT_EQ(c, 10000);
}
