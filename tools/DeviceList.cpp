/*
 * Turns the text of --device into a choice held by the shared OglManager and lists what EGL
 * reports, marking that same choice. Logic errors from the library while choosing become a
 * ToolError; listing answers with an exit code, its results on stdout and its complaints on
 * stderr.
 */
#include "DeviceList.h"

#include <iostream>
#include <stdexcept>

#include "Proc/OglManager/EglDevices.h"
#include "Proc/OglManager/OglManager.h"
#include "convert/ToolError.h"

namespace Talvek::Tool {

void ChooseDevice(const std::string& choice)
{
    try {
        Ogl::OglManager& manager = Ogl::OglManager::GetInstance();
        // Up to eight digits are taken as an index: 99999999 still fits an int, so stoi can not
        // overflow. Longer digit strings, text such as 1a and the empty string are passed on as
        // text.
        if (!choice.empty() && choice.find_first_not_of("0123456789") == std::string::npos && choice.size() < 9)
            manager.ChooseDevice(std::stoi(choice));
        else
            manager.ChooseDevice(choice);
    } catch (const std::logic_error& e) {
        // The library's text, without the call stack it carries.
        const std::string text = e.what();
        throw ToolError("--device " + choice + ": " + text.substr(0, text.find('\n')));
    }
}

int ListDevices()
{
    if (!Ogl::CanListEglDevices()) {
        std::cerr << "talvek-ogl: this EGL can not enumerate devices (no EGL_EXT_device_enumeration)\n";
        return 1;
    }
    const std::vector<Ogl::EglDevice> devices = Ogl::ListEglDevices();
    if (devices.empty()) {
        std::cerr << "talvek-ogl: EGL reports no devices\n";
        return 1;
    }
    const int chosen = Ogl::OglManager::GetInstance().ChosenDevice();
    for (const Ogl::EglDevice& d : devices)
        std::cout << (d.index == chosen ? "* " : "  ") << d.index << ": "
                  << (d.node.empty() ? "no device node" : d.node) << "  driver " << d.driver << "  "
                  << (d.software ? "software" : "hardware") << "\n";
    if (chosen < 0)
        std::cout << "(none chosen: the context is made on Mesa's surfaceless platform; --device N or PATH chooses)\n";
    return 0;
}

} // namespace Talvek::Tool
