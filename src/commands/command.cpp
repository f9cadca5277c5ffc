/*
 * Fills and searches the map from a command's name to the way it runs. Each add function sets one
 * handler and leaves the others empty, so a caller checks synchronous first and then which of sync
 * and sync_text is set. The map has no lock, so registration must be over before threads look
 * names up concurrently.
 */
#include "commands/command.hpp"

#include <stdexcept>

namespace commands {

void CommandTable::add_sync(std::string name, SyncHandler h) {
    CommandEntry e;
    e.synchronous = true;
    e.sync = std::move(h);
    // The key is a copy, so name is still intact for the message.
    if (!entries_.emplace(name, std::move(e)).second) throw std::logic_error("command registered twice: " + name);
}

void CommandTable::add_sync_text(std::string name, SyncTextHandler h) {
    CommandEntry e;
    e.synchronous = true;
    e.sync_text = std::move(h);
    if (!entries_.emplace(name, std::move(e)).second) throw std::logic_error("command registered twice: " + name);
}

void CommandTable::add_task(std::string name, TaskHandler h, std::shared_ptr<const ForwardingCommand> forwarding) {
    CommandEntry e;
    e.task = std::move(h);
    e.forwarding = std::move(forwarding);
    if (!entries_.emplace(name, std::move(e)).second) throw std::logic_error("command registered twice: " + name);
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, _] : entries_) out.push_back(name);
    return out;
}

}  // namespace commands
