// Ports: the typed end points through which components exchange quanta.
//
// A component owns its in-ports and out-ports; the controller links an
// out-port to in-ports, after which a quantum put on the out-port is appended
// to the store of every linked in-port. Both sides record the link in their
// peer lists (EndPointList), which the controller keeps consistent.
#pragma once

#include <cstdint>

#include "base/Ensure.h"
#include "base/SeqPtr.h"
#include "base/WException.h"
#include "base/datavect.h"

class StrellComponent;
class StrellController;
class InPort;
class OutPort;

class StrellPort {
 public:
  StrellPort() = default;
  virtual ~StrellPort() = default;
  StrellPort(const StrellPort&) = delete;
  StrellPort& operator=(const StrellPort&) = delete;

  // The registered type name of the quanta the port carries.
  virtual SeqPtr<char> GetTypeName() const = 0;

  StrellComponent* m_owner = nullptr;         // null for a port no component owns
  StrellController* m_controller = nullptr;   // set when the port is first linked
};

// The peers of a port. The first peer is held inline; from the second on
// all of them move into a vector, so the common single link costs no
// allocation.
template <class T>
class EndPointList {
 public:
  class EndPointExists : public WException {
   public:
    EndPointExists() = default;
    EndPointExists(const EndPointExists&) = default;
    SeqPtr<WCHAR> GetDescription() const override { return u"EndPointList: end point already exists"; }
  };
  class EndPointNotFound : public WException {
   public:
    EndPointNotFound() = default;
    EndPointNotFound(const EndPointNotFound&) = default;
    SeqPtr<WCHAR> GetDescription() const override { return u"EndPointList: end point not found"; }
  };
  class EndPointMismatch : public WException {
   public:
    EndPointMismatch() = default;
    EndPointMismatch(const EndPointMismatch&) = default;
    SeqPtr<WCHAR> GetDescription() const override { return u"EndPointList: end point mismatch"; }
  };

  class List {
   public:
    uint64_t size() const { return m_one ? 1 : m_many.s_; }
    bool empty() const { return !m_one && m_many.s_ == 0; }
    bool IsInline() const { return m_one != nullptr; }

    void push_back(T* t) {
      KRO_ENSURE(t != nullptr, "EndPointList::List::push_back");
      if (!m_one && m_many.s_ == 0) {
        m_one = t;
        return;
      }
      if (m_one) {
        m_many.reserve(2);
        m_many.push_back(m_one);
        m_one = nullptr;
      }
      m_many.push_back(t);
    }

    T* operator[](uint64_t i) const {
      if (m_one) {
        KRO_ENSURE(i == 0, "EndPointList::List::operator []");
        return m_one;
      }
      return m_many[i];
    }

    void erase(uint64_t pos) {
      if (m_one)
        m_one = nullptr;
      else
        m_many.erase(pos, 1);
    }

    void clear() {
      m_one = nullptr;
      m_many.clear();
    }

    void reset() {
      m_one = nullptr;
      m_many.reset();
    }

   private:
    T* m_one = nullptr;
    datavect<T*> m_many;
  };

  EndPointList() = default;
  virtual ~EndPointList() { m_list.reset(); }
  EndPointList(const EndPointList&) = delete;
  EndPointList& operator=(const EndPointList&) = delete;

  // True when the peer carries the same type of quanta as this port.
  virtual bool IsCompatible(T* peer) const = 0;

  void Add(T* peer) {
    if (!IsCompatible(peer)) throw EndPointMismatch();
    uint64_t i;
    if (Find(peer, &i)) throw EndPointExists();
    m_list.push_back(peer);
  }

  void Remove(T* peer) {
    uint64_t i;
    if (!Find(peer, &i)) throw EndPointNotFound();
    m_list.erase(i);
  }

  bool Find(const T* peer, uint64_t* index) const {
    uint64_t n = m_list.size();
    for (uint64_t i = 0; i < n; ++i) {
      if (m_list[i] == peer) {
        if (index) *index = i;
        return true;
      }
    }
    return false;
  }

  uint64_t Size() const { return m_list.size(); }
  T* At(uint64_t i) const { return m_list[i]; }
  void Clear() { m_list.clear(); }
  const List& Peers() const { return m_list; }

 protected:
  List m_list;
};

// True when two ports carry the same registered type name.
bool SameTypeName(const StrellPort& a, const StrellPort& b);
