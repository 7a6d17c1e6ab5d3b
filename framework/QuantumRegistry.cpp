#include "framework/QuantumRegistry.h"

#include <cstring>

#include "base/Ensure.h"

namespace {

// Byte order over the common length; the shorter name first when that part
// is equal.
int CompareNames(SeqPtr<char> a, SeqPtr<char> b) {
  const uint64_t n = a.size() < b.size() ? a.size() : b.size();
  if (n) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c) return c;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

QuantumRegistry::QuantumRegistry() { s_instance = this; }

QuantumRegistry::~QuantumRegistry() {
  s_instance = nullptr;
  // The entries wipe their names when the vector deletes them.
}

bool QuantumRegistry::Lookup(SeqPtr<char> name, uint64_t* index) const {
  uint64_t lo = 0, hi = m_entries.size();
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const int c = CompareNames(m_entries.at(mid).name.AsSeq(), name);
    if (c == 0) {
      *index = mid;
      return true;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *index = lo;
  return false;
}

void QuantumRegistry::Register(SeqPtr<char> name, Factory factory) {
  uint64_t i;
  const bool found = Lookup(name, &i);
  KRO_ENSURE_TEXT(!found, "!\"Quantum type already registered\"", "QuantumRegistry::Register");
  Entry* e = new Entry;
  e->name.assign(name);
  e->factory = factory;
  // The pointer array grows by insertion; the entries behind move up by one.
  datavect<Entry*>& ptrs = m_entries.ptrs_;
  ptrs.insert(ptrs.p_ + i, &e, &e + 1);
  if (ptrs.af_) {
    delete e;
    m_entries.af_ = ptrs.af_;
  }
}

QuantumRegistry::Factory QuantumRegistry::Find(SeqPtr<char> name) const {
  uint64_t i;
  return Lookup(name, &i) ? m_entries.at(i).factory : nullptr;
}

RefPtr<QuantumS> QuantumRegistry::Create(SeqPtr<char> name) const {
  Factory f = Find(name);
  if (!f) return RefPtr<QuantumS>();
  RefPtr<Quantum> q;
  f(q);
  return RefPtr<QuantumS>(q.DynCast<QuantumS>());
}
