#pragma once

// The script's terminal output, with the run's secret values masked.

struct lua_State;

// What the script writes to the terminal (print, io.write while the default output is stdout or stderr,
// io.stdout:write and io.stderr:write) goes out with the run's secret values masked, as the log and the
// messages show them; what it writes to files of its own stays as written. Called once the standard
// libraries are open.
void MaskScriptTerminalOutput(lua_State* state);
// The chunks the script loads from text (loadstring, load) are named with the run's secret values masked:
// Lua names such a chunk after its text and cuts the name short in its error messages, where a cut secret
// would no longer be masked. Called once the standard libraries are open.
void MaskChunkNames(lua_State* state);
