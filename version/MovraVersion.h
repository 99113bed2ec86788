#pragma once

// The product's version: what getDriverVersion answers, what every shipped file's
// version resource says and what the tools print. The build sets it in one place (the
// top CMakeLists.txt) and stamps it into every DLL and program.
long MovraVersion();
