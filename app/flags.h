// Command-line flags, read like the Go flag package reads them: "-name value",
// "-name=value", one or two dashes, a boolean set by its name alone.
#pragma once

#include <string>
#include <vector>

struct Flags {
  std::string addr = "127.0.0.1:8787";
  bool addrSet = false;  // named on the command line, even with the default value
  std::string data;
  bool nobrowser = false;
  bool browser = false;
  std::string open = "/";
  bool admin = false;
};

// The default data folder: "ZazavirUvuz" under %ProgramData%, else "data".
std::string defaultDataDir();

struct FlagParse {
  Flags flags;
  int exitCode = -1;    // -1: go on; otherwise end with this status
  std::string message;  // for standard error when ending
};

FlagParse parseFlags(const std::string& program, const std::vector<std::string>& args);
