// QuantumRegistry: the process-wide table from registered type names to
// factories that create an empty quantum of the class, ready to be decoded
// into (the demultiplexer, decoders of members of any class).
//
// Start-up: the process creates the one registry object before it reads any
// input, and then calls the registration routine of each family of message
// classes explicitly, from the family's own folder, for example
//
//   void RegisterGenericQuanta(QuantumRegistry& r) {
//     RegisterQuantumClasses<QtTrigger, QtEof, QtExitCode /* ... */>(r);
//   }
//
// RegisterQuantumClasses registers each class under its name and its
// serialisable vector under "QtVectS[" + name + "]". Nothing relies on the
// order of static initialisers. After start-up the table is only read, from
// any thread, without a lock.
#pragma once

#include <cstdint>
#include <exception>

#include "base/RefCountable.h"
#include "base/SeqPtr.h"
#include "base/basic_ncstring.h"
#include "base/ncvector.h"
#include "framework/QtVect.h"
#include "framework/Quantum.h"

// One instance of T per process at a time.
template <class T>
class Singleton {
 public:
  class AlreadyExists : public std::exception {
   public:
    const char* what() const noexcept override { return "Singleton object already exists"; }
  };

  Singleton() {
    if (s_exists) throw AlreadyExists();
    s_exists = true;
  }
  ~Singleton() { s_exists = false; }
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

  static bool Exists() { return s_exists; }

 private:
  static inline bool s_exists = false;
};

class QuantumRegistry : private Singleton<QuantumRegistry> {
 public:
  // Creates a new default-constructed object; returns it through out (count 1).
  using Factory = RefPtr<Quantum>& (*)(RefPtr<Quantum>& out);

  struct Entry {
    ncstring name;
    Factory factory = nullptr;
  };

  using AlreadyExists = Singleton<QuantumRegistry>::AlreadyExists;

  QuantumRegistry();
  ~QuantumRegistry();

  // The registry of the process, or null while there is none.
  static const QuantumRegistry* Instance() { return s_instance; }

  // A second registration of a name fails the ensure check
  // "!\"Quantum type already registered\"" and changes nothing.
  void Register(SeqPtr<char> name, Factory factory);

  // The factory registered under exactly that name, or null.
  Factory Find(SeqPtr<char> name) const;

  // A new empty quantum of the named class; null when the name is unknown or
  // the class is not serialisable.
  RefPtr<QuantumS> Create(SeqPtr<char> name) const;

  uint64_t Count() const { return m_entries.size(); }
  SeqPtr<char> NameAt(uint64_t i) const { return m_entries.at(i).name.AsSeq(); }

 private:
  // Binary search: true and the index when found, else false and the index
  // that keeps the table sorted.
  bool Lookup(SeqPtr<char> name, uint64_t* index) const;

  ncvector<Entry> m_entries;
  static inline const QuantumRegistry* s_instance = nullptr;
};

// The factory of class T.
template <class T>
RefPtr<Quantum>& CreateQuantum(RefPtr<Quantum>& out) {
  out = RefPtr<Quantum>(new T);
  return out;
}

// Registers T under its name and QtVectS<T> under "QtVectS[" + name + "]".
template <class T>
void RegisterQuantumClass(QuantumRegistry& r) {
  r.Register(QtVectS<T>::QtTypeId(), &CreateQuantum<QtVectS<T>>);
  r.Register(T::QtTypeId(), &CreateQuantum<T>);
}

template <class... T>
void RegisterQuantumClasses(QuantumRegistry& r) {
  (RegisterQuantumClass<T>(r), ...);
}
