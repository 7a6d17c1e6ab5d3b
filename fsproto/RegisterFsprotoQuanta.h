// RegisterFsprotoQuanta: files the 64 file-system message classes and their
// vectors (128 names) in the quantum registry. Called once by the process
// start-up, never from a static initialiser.
#pragma once

class QuantumRegistry;

void RegisterFsprotoQuanta(QuantumRegistry& r);
