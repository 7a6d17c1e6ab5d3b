// The registration routine of the generic and framework quanta: each class
// under its name and its serialisable vector under "QtVectS[" + name + "]".
#pragma once

class QuantumRegistry;

void RegisterGenericQuanta(QuantumRegistry& r);
