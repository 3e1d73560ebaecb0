// Two diagnostics that report GL problems to the log, for client code to place
// where it wants them. Worker thread only, with the context current.
#pragma once

#include "host/Api.h"

namespace Talvek::Ogl::Details {

// Logs "OpenGL variable '<name>' not initilized" at ERROR when the variable is not.
TALVEK_API void CheckVar(bool initialized, const char* name);

// Reads one GL error when the scope ends and logs it at ERROR with the name of
// the guarded code. Further queued errors stay queued. The name must outlive the guard.
class TALVEK_API OglStateChecker {
public:
    explicit OglStateChecker(const char* name)
        : m_name(name)
    {
    }
    OglStateChecker(const OglStateChecker&) = delete;
    OglStateChecker& operator=(const OglStateChecker&) = delete;
    ~OglStateChecker();

private:
    const char* m_name;
};

} // namespace Talvek::Ogl::Details

// Runs one statement under an OglStateChecker named after the statement's text.
#define TALVEK_OGL_CHECK(statement)                                                \
    do {                                                                           \
        ::Talvek::Ogl::Details::OglStateChecker talvekOglChecker_(#statement);     \
        statement;                                                                 \
    } while (false)
