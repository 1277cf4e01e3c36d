// The "connection_steps" text of one connection attempt: a step's code when it starts, its
// result when it ends, with nothing in between ("_WI:0_WF:0_TF:0_WO:0"). Every connection
// path records its steps through one of these.
#pragma once

#include <string>

#include "connect/Step.h"
#include "core/ConnectCodes.h"

namespace kesu {

class StepsTrace {
public:
    explicit StepsTrace(const Step& catalogue = sharedStep()) : catalogue_(catalogue) {}

    // The catalogue the step codes come from (its StepStruct members name the steps).
    const Step& steps() const { return catalogue_; }

    StepsTrace& begin(const StepStruct& step) {
        text_ += catalogue_.getConnectCode(step);
        return *this;
    }
    StepsTrace& end(const StepStruct& step, Result result) {
        text_ += catalogue_.getConnectResult(step, result);
        return *this;
    }
    // A step that started and ended at once.
    StepsTrace& record(const StepStruct& step, Result result) { return begin(step).end(step, result); }

    const std::string& text() const { return text_; }

private:
    const Step& catalogue_;
    std::string text_;
};

}  // namespace kesu
