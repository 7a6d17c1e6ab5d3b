/*
 * Checks at destruction that the object was never referenced or is being deleted by its last
 * Release.
 */
#include "base/RefCountable.h"

RefCountable::~RefCountable() {
  const uint32_t c = m_refCount.load(std::memory_order_relaxed);
  if (c != DESTROY_REFCOUNT && c != INIT_REFCOUNT)
    ::EnsureAbort("m_refCount == DESTROY_REFCOUNT || m_refCount == INIT_REFCOUNT", "RefCountable::~RefCountable",
                  __LINE__);
}
