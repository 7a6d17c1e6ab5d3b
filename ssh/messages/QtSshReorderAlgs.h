// QtSshReorderAlgs: the transport offers the client session its host-key
// algorithm list; the answer, a reordered list as a QtStr, comes back on
// m_outNewAlgs, and the transport applies it with ReorderAlgList, so an
// answer can only reorder the list. The port never travels.
#pragma once

#include "framework/QtOutPort.h"
#include "framework/QuantumDecl.h"
#include "framework/quanta/QtStr.h"
#include "ssh/messages/SshWire.h"

class QtSshReorderAlgs : public QuantumS {
  KRO_QUANTUM_WITH_CTOR(QtSshReorderAlgs, 0,
                        (m_existingAlgs, ssh::Text),
                        (m_outNewAlgs, Local<QtOutPort<QtStr>>))
};

// The list that an answer makes of the current one: every name of the
// answer that the current list holds, in the answer's order, then the
// current list's other names in their order; names are compared exactly,
// each appears once, a name the current list lacks is dropped, and the
// names are joined with ",". An empty answer leaves the list as it was.
ncwstring ReorderAlgList(SeqPtr<WCHAR> current, SeqPtr<WCHAR> answer);
