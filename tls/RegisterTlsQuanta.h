// The registration routine of the TLS message family: each class under its
// name and its serialisable vector under "QtVectS[" + name + "]". The
// process start-up calls it with the other families' routines.
#pragma once

class QuantumRegistry;

void RegisterTlsQuanta(QuantumRegistry& r);
