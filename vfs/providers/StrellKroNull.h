// StrellKroNull: the provider of a mount in which nothing exists. Every
// request fails with a fixed status (no such path, or an invalid handle),
// except the real-path and native-path queries, which echo the path back.
// Each request leaves exactly one log record, sent before the answer.
#pragma once

#include "vfs/StrellKroProvider.h"

class StrellKroNull : public StrellKroProvider {
 public:
  StrellKroNull() = default;

  RefPtrConst<QtStr> GetModuleName() const override;

 protected:
  bool HandleInit(const QtKroInit& init) override;
  void HandleRequest(const RefPtrConst<QtKroRequest>& request, const QtVect<QtKroRequest>& batch,
                     uint64_t& index) override;
  // No handle can exist, so there is nothing to release.
  void HandleDestroy() override {}
};
