// A front end for tests: answers the backup question as told and records
// what the job showed.
#pragma once

#include "convert/job.h"

#include <string>
#include <vector>

namespace testcat {

struct trecorder : convert::tjobui {
    bool answer = false;
    int asked = 0, shown = 0, closed = 0;
    std::vector<std::string> failures;
    bool replacebackup(const std::string&) override {
        ++asked;
        return answer;
    }
    void showprogress() override { ++shown; }
    void closeprogress() override { ++closed; }
    void failed(const std::string& name, const std::string& reason) override {
        failures.push_back(name + ": " + reason);
    }
    std::string last() const { return failures.empty() ? "" : failures.back(); }
};

} // namespace testcat
