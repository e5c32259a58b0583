#pragma once
// The fake macOS tools. One binary serves them all: it is linked into a fake
// machine root as usr/bin/dscl, usr/sbin/sysadminctl, ... and picks the tool
// from the path it was started as. The machine is described by
// <root>/.fakemac/machine.json; a tool may change it (a deleted account is
// gone from the next listing). Every call is appended to
// <root>/.fakemac/calls.jsonl so tests can see what ran.
//
// A tool is one function registered with FAKEMAC_TOOL in tools/<name>.cpp.
// machine["faults"]["<absolute tool path>"] = {"exit": N, "stdout": "...",
// "stderr": "...", "sleep_ms": N} makes any tool misbehave on purpose.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::fakemac {

struct Invocation {
  std::string root;                // the fake machine's root folder
  std::string tool;                // the tool's absolute path on the target
  std::vector<std::string> args;   // arguments after the program name
  std::string stdinData;
  nlohmann::json machine;          // load, change, set machineChanged
  bool machineChanged = false;
  std::string out, err;            // what the tool prints
};

// Returns the exit status.
using ToolFn = int (*)(Invocation&);

struct Registrar {
  Registrar(const char* absolutePath, ToolFn fn);
};

// A tool whose standard input may carry a secret (a password): its input is
// left out of calls.jsonl, which records only that some was given.
struct SecretInput {
  explicit SecretInput(const char* absolutePath);
};

}  // namespace tavrin::fakemac

#define FAKEMAC_CONCAT2(a, b) a##b
#define FAKEMAC_CONCAT(a, b) FAKEMAC_CONCAT2(a, b)
#define FAKEMAC_TOOL(path, fn) \
  static ::tavrin::fakemac::Registrar FAKEMAC_CONCAT(fakemac_reg_, __LINE__)(path, fn)
#define FAKEMAC_SECRET_STDIN(path) \
  static ::tavrin::fakemac::SecretInput FAKEMAC_CONCAT(fakemac_secret_, __LINE__)(path)
