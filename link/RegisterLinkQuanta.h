// The registration routine of the server-link messages: each class under its
// name and its serialisable vector under "QtVectS[" + name + "]". The process
// entry passes it to the start-up registration.
#pragma once

class QuantumRegistry;

void RegisterLinkQuanta(QuantumRegistry& r);
