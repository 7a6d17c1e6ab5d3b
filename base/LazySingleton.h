// LazySingleton<T>: one process-wide instance of T, created on the first Get.
//
// Every instantiation shares one re-entrant lock and one "constructing
// thread" id. Get stores its thread's id there while it constructs T, and
// T's constructor begins with CheckInstantiation, which throws
// IncorrectInstantiation unless it runs inside such a Get: a singleton class
// cannot be created any other way (directly, or by another thread while a Get
// runs).
//
// A singleton's constructor may call Get of another singleton on the same
// thread (the lock is re-entrant), but only after its own CheckInstantiation:
// the inner Get clears the constructing thread when it ends.
//
// The instance pointer is published with release after the object is
// complete and read with acquire, so the first-use test takes no lock.
// The instance lives until process exit (or an explicit Destroy).
#pragma once

#include "base/NoCopy.h"
#include "base/OwnPtr.h"
#include "platform/Process.h"

#include <atomic>
#include <exception>

class LazySingletonLock {
 public:
  // The lock shared by all singletons; usable from the first static
  // initialiser on and never destroyed.
  static void Enter();
  static void Leave();

  // The thread that runs a Get's construction, 0 when none does. Read and
  // written under the lock.
  static DWORD s_constructingThread;
};

template <class T>
class LazySingleton : NoCopy {
 public:
  class IncorrectInstantiation : public std::exception {
   public:
    const char* what() const noexcept override {
      return "LazySingleton can only be instantiated indirectly through LazySingleton::Get()";
    }
  };

  // The one instance, created on the first call. When the construction
  // throws, nothing is kept and the next Get tries again.
  static T* Get() {
    if (T* p = s_holder.published.load(std::memory_order_acquire)) return p;
    LazySingletonLock::Enter();
    LazySingletonLock::s_constructingThread = GetCurrentThreadId();
    T* p = s_holder.published.load(std::memory_order_relaxed);
    if (!p) {
      try {
        p = new T();
      } catch (...) {
        LazySingletonLock::s_constructingThread = 0;
        LazySingletonLock::Leave();
        throw;
      }
      s_holder.instance.Reset(p, true, false);
      s_holder.published.store(p, std::memory_order_release);
    }
    LazySingletonLock::s_constructingThread = 0;
    LazySingletonLock::Leave();
    return p;
  }

  // Made by T's constructor first: throws IncorrectInstantiation unless the
  // construction runs inside Get on this thread.
  static void CheckInstantiation() {
    LazySingletonLock::Enter();
    const bool ok = LazySingletonLock::s_constructingThread == GetCurrentThreadId();
    LazySingletonLock::Leave();
    if (!ok) throw IncorrectInstantiation();
  }

  // Destroys the instance when one is held and owned; runs at process exit.
  static void Destroy() {
    LazySingletonLock::Enter();
    s_holder.published.store(nullptr, std::memory_order_release);
    s_holder.instance.Reset();
    LazySingletonLock::Leave();
  }

 private:
  struct Holder {
    constexpr Holder() = default;
    ~Holder() { Destroy(); }

    std::atomic<T*> published{nullptr};
    OwnPtr<T> instance;
  };

  static constinit inline Holder s_holder{};
};
