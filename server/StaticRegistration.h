// StaticRegistration: what the process sets up once, on its starting thread,
// before the program body runs, and keeps until it ends: the quantum
// registry filled with every family of message classes, and the
// process-wide objects that the layers read. It lives with the process
// entry because it creates objects of every layer; the framework keeps only
// the registry (QuantumRegistry).
//
// The process entry creates the one StaticRegistration first thing and
// keeps it for the life of the process; nothing here depends on the order
// of static initialisers. The constructor registers the framework's own
// families itself; every family that lives above the framework (file-system
// protocol, server link, SFTP, SSH, ...) has one registration routine in its
// own folder, and the entry passes those routines in:
//
//   StaticRegistration startup({RegisterFsprotoQuanta, RegisterSftpQuanta});
//
// Members are destroyed in the reverse order of their creation. After
// start-up everything here is only read, without a lock, except the locks
// themselves and m_traceFilePath, which the command-line parser sets before
// any other thread exists.
#pragma once

#include <initializer_list>

#include "base/AtSymCrypt.h"
#include "base/CritSec.h"
#include "base/CryptBlock.h"
#include "base/NoCopy.h"
#include "base/Oid.h"
#include "base/RefCountable.h"
#include "base/StdHandles.h"
#include "base/basic_ncstring.h"
#include "crypto/Keypair.h"
#include "framework/QuantumRegistry.h"
#include "framework/quanta/QtStr.h"
#include "ssh/transport/DhGroup.h"

class StaticRegistration : private Singleton<StaticRegistration> {
 public:
  // The registration routine of one family of message classes.
  using FamilyRegistration = void (*)(QuantumRegistry&);

  using AlreadyExists = Singleton<StaticRegistration>::AlreadyExists;

  // The setting that replaces the built-in key of keypairs without a
  // passphrase of their own (an environment variable; when it is not set,
  // or empty, the key built into the program is used). Start-up reads it
  // once and removes it from the environment, its bytes wiped, so that no
  // child process inherits it.
  static constexpr const WCHAR* kBuiltinKeySetting = SshKeys::kBuiltinKeypairKeySetting;

  // Creates the registry, registers the framework's own families, then each
  // of laterFamilies in order, and creates the process-wide objects. A name
  // registered twice fails the registry's ensure check.
  explicit StaticRegistration(std::initializer_list<FamilyRegistration> laterFamilies = {});
  ~StaticRegistration();

  // The object of the running process, or null before start-up.
  static StaticRegistration* Instance() { return s_instance; }

  // --- created first --------------------------------------------------------
  QuantumRegistry m_registry;

  // --- streams over the standard handles ------------------------------------
  NoCrtStdIn m_stdIn;
  NoCrtStdOut m_stdOut;
  NoCrtStdErr m_stdErr;

  // --- values measured once at start ----------------------------------------
  // Whether the system is Windows 7 SP1 or later: sockets are then created
  // not inheritable in one step, without m_handleInheritanceLock.
  bool m_win7Sp1OrLater;
  // Whether the system is Vista or later (the Windows file-system provider).
  bool m_vistaOrLater;

  // --- locks ----------------------------------------------------------------
  // Held around every change of handle inheritance where a socket cannot be
  // created not inheritable in one step, and by the channels that change
  // the inheritance of handles they pass to child processes.
  CritSec m_handleInheritanceLock;
  // Guards the plug-in provider's helper (the loaded plug-in modules).
  CritSec m_kroDllHelperLock;

  // --- the built-in key -------------------------------------------------------
  // The passphrase of keypairs that have none of their own, read by the
  // passphrase encryption and keypair validation. A copy of the setting's
  // value (kBuiltinKeySetting), else of the key built into the program.
  CryptLiteralB m_builtinKey;

  // --- the fixed-storage library's keys ---------------------------------------
  // Holds no key unless one is stored; destroys what it holds at exit.
  At::SymCrypt m_symCrypt;

  // --- GSS-API mechanism identifiers ------------------------------------------
  Oid m_gssKerberosV5;  // 1.2.840.113554.1.2.2
  Oid m_gssNtlm;        // 1.3.6.1.4.1.311.2.2.10

  // --- Diffie-Hellman groups ------------------------------------------------
  // "group 1" (the 1024-bit prime of the second Oakley group), "group 14",
  // "group 15" and "group 16" (the 2048-, 3072- and 4096-bit MODP primes),
  // each with the generator 2.
  static constexpr unsigned kDhGroupCount = kFixedDhGroupCount;
  DhGroup m_dhGroups[kDhGroupCount];

  // --- texts ----------------------------------------------------------------
  // Where the trace goes; empty unless the command line asks for a trace.
  ncwstring m_traceFilePath;
  // The module names the file-system components report; they take their
  // own references and never change the text.
  RefPtr<QtStr> m_nameStrellKroRoot;
  RefPtr<QtStr> m_nameStrellKroEmulator;
  RefPtr<QtStr> m_nameStrellKroWin;
  RefPtr<QtStr> m_nameStrellKroSftp;
  RefPtr<QtStr> m_nameStrellKroVirtual;
  RefPtr<QtStr> m_nameStrellKroNull;
  RefPtr<QtStr> m_nameStrellKroEv;
  // Shared texts: the empty text, ".", ".." (directory entries) and "en"
  // (the language tag of status texts).
  RefPtr<QtStr> m_strEmpty;
  RefPtr<QtStr> m_strDot;
  RefPtr<QtStr> m_strDotDot;
  RefPtr<QtStr> m_strEn;

 private:
  StaticRegistration(std::initializer_list<FamilyRegistration> laterFamilies, const ncstring& builtinKey);

  // The setting's value as UTF-8, or the built-in key.
  static ncstring ReadBuiltinKey();

  static inline StaticRegistration* s_instance = nullptr;
};
