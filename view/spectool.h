/*
 * spectool.h -- what a subcommand of spectool needs: each is set up by one function, listed
 * once in spectool.cpp, that adds its CLI11 subcommand and, when the subcommand is chosen,
 * stores what is to run.
 */
#ifndef VORNVIEW_SPECTOOL_H
#define VORNVIEW_SPECTOOL_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace vornview {

/* What a chosen subcommand runs; its result is the exit status (0 done, 1 failed). */
using Action = std::function<int()>;
using CommandSetup = void (*)(CLI::App& app, Action& action);

/* Reports a failure of the store on standard error as "spectool CMD: WHAT: 0x3000N message:
 * reason" and returns exit status 1. */
int failure(const std::string& command, const std::string& what, int status,
            const std::string& reason);
/* Reports any other failure as "spectool CMD: message" and returns 1. */
int failure(const std::string& command, const std::string& message);

/* The file of a spectrum name: names without a leading "/" live in the home directory of
 * the effective user, as the store resolves them. */
std::string spectrumPath(const std::string& name);

/* How an output file may be written: replaced by renaming a complete file over it (a regular
 * file, a link to one, or a name not in use), written in place (a FIFO), or not at all (a
 * device, a directory, a socket, or a link to anything but a regular file), with `why`. */
enum class OutputPlace { replace, inPlace, refused };
OutputPlace outputPlace(const std::string& path, std::string& why);

/* Flushes standard output: 0, or 1 when it failed.  A reader that stopped early (spectool csv
 * ... | head) is no failure worth a message. */
int finishOutput(const char* command);

} // namespace vornview

#endif
