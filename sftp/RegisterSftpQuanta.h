// Registers the SFTP message family with the process's quantum registry:
// each of the 35 classes under its name, each after its vector
// "QtVectS[" + name + "]", in packet-type order.
#pragma once

class QuantumRegistry;

void RegisterSftpQuanta(QuantumRegistry& r);
