#include "platform/Fiber.h"
#include "platform/LastError.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// What one side of a switch holds in the registers a switch must keep: the
// callee-saved registers, the SSE and x87 control words, and (as seen after
// the switch) how far the stack pointer is off 16-byte alignment.
struct Pinned {
  uint64_t rbx, rbp, r12, r13, r14, r15;  // offsets 0 .. 40
  uint32_t mxcsr;                         // 48
  uint16_t fpucw;                         // 52
  uint16_t pad;
  uint64_t misalign;  // 56
};

extern "C" void kro_test_switch(void* fiber) { SwitchToFiber(fiber); }

// kro_test_switch_pinned(fiber, in, out): loads every register of *in, switches to
// the fiber, and when switched back stores what the registers hold into *out, then
// restores the caller's own registers and control words.
asm(R"(
        .text
        .globl  kro_test_switch_pinned
        .type   kro_test_switch_pinned, @function
kro_test_switch_pinned:
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $24, %rsp
        stmxcsr (%rsp)
        fnstcw  4(%rsp)
        movq    %rdx, 8(%rsp)
        movq    0(%rsi), %rbx
        movq    8(%rsi), %rbp
        movq    16(%rsi), %r12
        movq    24(%rsi), %r13
        movq    32(%rsi), %r14
        movq    40(%rsi), %r15
        ldmxcsr 48(%rsi)
        fldcw   52(%rsi)
        call    kro_test_switch@PLT
        movq    8(%rsp), %rax
        movq    %rbx, 0(%rax)
        movq    %rbp, 8(%rax)
        movq    %r12, 16(%rax)
        movq    %r13, 24(%rax)
        movq    %r14, 32(%rax)
        movq    %r15, 40(%rax)
        stmxcsr 48(%rax)
        fnstcw  52(%rax)
        movq    %rsp, %rcx
        andq    $15, %rcx
        movq    %rcx, 56(%rax)
        ldmxcsr (%rsp)
        fldcw   4(%rsp)
        addq    $24, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        ret
        .size   kro_test_switch_pinned, .-kro_test_switch_pinned
        .section .note.GNU-stack,"",@progbits
        .text
)");
extern "C" void kro_test_switch_pinned(void* fiber, const Pinned* in, Pinned* out);

namespace {

// Differences between what was loaded and what came back; the MXCSR's
// status flags (bits 0-5) belong to nobody and are not compared.
std::string PinDiff(const Pinned& in, const Pinned& out) {
  std::string d;
  const uint64_t* a = &in.rbx;
  const uint64_t* b = &out.rbx;
  static const char* names[] = {"rbx", "rbp", "r12", "r13", "r14", "r15"};
  for (int i = 0; i < 6; ++i)
    if (a[i] != b[i]) d += std::string(names[i]) + " ";
  if ((in.mxcsr & ~0x3Fu) != (out.mxcsr & ~0x3Fu)) d += "mxcsr ";
  if (in.fpucw != out.fpucw) d += "fpucw ";
  if (out.misalign) d += "stack-alignment ";
  return d;
}

struct PinScene {
  void* main = nullptr;
  Pinned fiberIn{};
  int rounds = 0;
  std::string faults;
};

void WINAPI PinnedFiber(LPVOID param) {
  auto* scene = static_cast<PinScene*>(param);
  for (;;) {
    Pinned out{};
    kro_test_switch_pinned(scene->main, &scene->fiberIn, &out);
    scene->faults += PinDiff(scene->fiberIn, out);
    ++scene->rounds;
  }
}

}  // namespace

TEST(Fiber, SwitchesKeepCalleeSavedRegistersControlWordsAndAlignment) {
  PinScene scene;
  scene.main = ConvertThreadToFiber(nullptr);
  ASSERT_NE(scene.main, nullptr);
  EXPECT_EQ(GetCurrentFiber(), scene.main);
  EXPECT_EQ(ConvertThreadToFiber(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_FIBER));

  // Each side holds its own values, and its own rounding modes (toward
  // zero with flush-to-zero here, upward with 53-bit x87 precision there).
  const Pinned mainIn{0x1111111111111111, 0x2222222222222222, 0x3333333333333333, 0x4444444444444444,
                      0x5555555555555555, 0x6666666666666666, 0xFF80, 0x0F7F, 0, 0};
  scene.fiberIn = Pinned{0xAAAAAAAAAAAAAAA1, 0xBBBBBBBBBBBBBBB2, 0xCCCCCCCCCCCCCCC3, 0xDDDDDDDDDDDDDDD4,
                         0xEEEEEEEEEEEEEEE5, 0x9999999999999996, 0x5F80, 0x0A7F, 0, 0};
  void* fiber = CreateFiberEx(4096, 0x20000, FIBER_FLAG_FLOAT_SWITCH, PinnedFiber, &scene);
  ASSERT_NE(fiber, nullptr);
  std::string faults;
  for (int i = 1; i <= 100; ++i) {
    Pinned out{};
    kro_test_switch_pinned(fiber, &mainIn, &out);
    faults += PinDiff(mainIn, out);
    ASSERT_EQ(scene.rounds, i - 1);
  }
  EXPECT_EQ(faults, "");
  EXPECT_EQ(scene.faults, "");
  EXPECT_EQ(GetCurrentFiber(), scene.main);
  DeleteFiber(fiber);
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

namespace {

char* g_overflowBase = nullptr;

// A frame of 8 KiB whose first write is its lowest byte: without probing and
// with a guard smaller than the frame, that write lands below the guard, in
// whatever mapping lies there (another fiber's stack).
__attribute__((noinline)) void LargeFrame() {
  volatile char big[8192];
  big[0] = 1;
  big[sizeof big - 1] = 1;
}

// Recurses until the frame is within 2 KiB of the stack's lowest byte, then
// calls the large frame.
__attribute__((noinline)) void DescendTo(char* base) {
  volatile char pad[256];
  pad[0] = 0;
  char* frame = static_cast<char*>(__builtin_frame_address(0));
  if (frame - base > 2048)
    DescendTo(base);
  else
    LargeFrame();
  pad[1] = pad[0];  // no tail call: every level keeps its frame
}

void WINAPI OverflowsItsStack(LPVOID) {
  DescendTo(g_overflowBase);
  // Reaching here means the frame wrote past the end of the stack unseen.
  std::_Exit(0);
}

}  // namespace

TEST(Fiber, ALargeFrameThatOverflowsAFiberStackFaults) {
  EXPECT_DEATH(
      {
        ConvertThreadToFiber(nullptr);
        void* neighbour = CreateFiberEx(0, 0, 0, Counter, nullptr);
        void* f = CreateFiberEx(0, 0, 0, OverflowsItsStack, nullptr);
        size_t size = 0;
        g_overflowBase = static_cast<char*>(plat::FiberStackBase(f, &size));
        SwitchToFiber(f);
        (void)neighbour;
      },
      "");
}
