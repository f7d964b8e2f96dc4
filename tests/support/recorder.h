// A front end for tests: answers the backup question as told and records
// what the job showed.
#pragma once

#include "convert/job.h"

#include <functional>
#include <string>
#include <vector>

namespace testcat {

struct trecorder : convert::tjobui {
    bool answer = false;
    int asked = 0, shown = 0, closed = 0;
    std::vector<std::string> failures, warnings; // "name: text"
    std::vector<catalog::terror> errors;         // the failures as they came
    std::function<void()> onshow;                // runs when the walk starts
    std::function<void()> onclose; // runs when the walk is over, before the file is put in place
    bool replacebackup(const std::string&) override {
        ++asked;
        return answer;
    }
    void showprogress() override {
        ++shown;
        if (onshow)
            onshow();
    }
    void closeprogress() override {
        ++closed;
        if (onclose)
            onclose();
    }
    void failed(const std::string& name, const catalog::terror& err) override {
        failures.push_back(name + ": " + err.text());
        errors.push_back(err);
    }
    void warning(const std::string& name, const std::string& text) override {
        warnings.push_back(name + ": " + text);
    }
    std::string last() const { return failures.empty() ? "" : failures.back(); }
};

} // namespace testcat
