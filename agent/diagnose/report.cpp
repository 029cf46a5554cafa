#include "agent/diagnose/report.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>

#include "tunnel/core/version.h"

const char *diagnosis_stage_word(diagnosis_stage stage)
{
    switch (stage) {
    case diagnosis_stage::passed:
        return "passed";
    case diagnosis_stage::identity:
        return "identity";
    case diagnosis_stage::settings:
        return "settings";
    case diagnosis_stage::clock:
        return "clock";
    case diagnosis_stage::outbound_proxy:
        return "outbound_proxy";
    case diagnosis_stage::name_resolution:
        return "name_resolution";
    case diagnosis_stage::tcp:
        return "tcp";
    case diagnosis_stage::tls:
        return "tls";
    case diagnosis_stage::token_service:
        return "token_service";
    case diagnosis_stage::proxy_api:
        return "proxy_api";
    case diagnosis_stage::upgrade:
        return "upgrade";
    case diagnosis_stage::forward:
        return "forward";
    }
    return "unknown";
}

diagnosis_step &diagnosis_step::text(const char *key, std::string value)
{
    diagnosis_figure figure;
    figure.key = key;
    figure.text = std::move(value);
    figures.push_back(std::move(figure));
    return *this;
}

diagnosis_step &diagnosis_step::number(const char *key, double value)
{
    diagnosis_figure figure;
    figure.key = key;
    figure.type = diagnosis_figure::kind::number;
    figure.number = value;
    figures.push_back(std::move(figure));
    return *this;
}

diagnosis_step &diagnosis_step::list(const char *key, std::vector<std::string> values)
{
    diagnosis_figure figure;
    figure.key = key;
    figure.type = diagnosis_figure::kind::list;
    figure.list = std::move(values);
    figures.push_back(std::move(figure));
    return *this;
}

std::string diagnosis_ms_text(double ms)
{
    char text[32];
    if (ms < 10)
        snprintf(text, sizeof(text), "%.1f ms", ms);
    else
        snprintf(text, sizeof(text), "%.0f ms", ms);
    return text;
}

void diagnosis_report::ok(diagnosis_step step, std::string summary)
{
    step.result = diagnosis_step::outcome::ok;
    step.summary = std::move(summary);
    steps_.push_back(std::move(step));
    print_line(steps_.back());
}

void diagnosis_report::fail(diagnosis_step step, diagnosis_stage stage, std::string error, std::string advice)
{
    step.result = diagnosis_step::outcome::failed;
    step.stage = stage;
    step.error = std::move(error);
    step.advice = std::move(advice);
    steps_.push_back(std::move(step));
    print_line(steps_.back());
}

void diagnosis_report::skip(diagnosis_step step, std::string why)
{
    step.result = diagnosis_step::outcome::skipped;
    step.summary = std::move(why);
    steps_.push_back(std::move(step));
    print_line(steps_.back());
}

void diagnosis_report::note(const std::string &line)
{
    notes_.push_back(line);
    if (!json_) {
        fprintf(out_, "       %s\n", line.c_str());
        fflush(out_);
    }
}

// The line of a step: its result, what and where, then its figures or what
// went wrong; a failure's advice follows on a line of its own.
void diagnosis_report::print_line(const diagnosis_step &step)
{
    if (json_)
        return;
    const char *mark = "[ OK ]";
    const std::string *words = &step.summary;
    if (step.result == diagnosis_step::outcome::failed) {
        mark = "[FAIL]";
        words = &step.error;
    } else if (step.result == diagnosis_step::outcome::skipped) {
        mark = "[SKIP]";
    }
    fprintf(out_, "%s %s: %s: %s\n", mark, step.target.c_str(), step.name.c_str(), words->c_str());
    if (step.result == diagnosis_step::outcome::failed && !step.advice.empty())
        fprintf(out_, "       -> %s\n", step.advice.c_str());
    fflush(out_);
}

int diagnosis_report::exit_status() const
{
    bool clock_wrong = false;
    for (const diagnosis_step &step : steps_) {
        if (step.result != diagnosis_step::outcome::failed)
            continue;
        if (step.stage == diagnosis_stage::clock) {
            clock_wrong = true;
            continue;
        }
        return static_cast<int>(step.stage);
    }
    return clock_wrong ? static_cast<int>(diagnosis_stage::clock) : 0;
}

namespace {

cJSON *figures_object(const std::vector<diagnosis_figure> &figures)
{
    cJSON *object = cJSON_CreateObject();
    for (const diagnosis_figure &figure : figures) {
        switch (figure.type) {
        case diagnosis_figure::kind::text:
            cJSON_AddStringToObject(object, figure.key.c_str(), figure.text.c_str());
            break;
        case diagnosis_figure::kind::number:
            // Milliseconds to a tenth are all a reader needs.
            cJSON_AddNumberToObject(object, figure.key.c_str(), std::round(figure.number * 10) / 10);
            break;
        case diagnosis_figure::kind::list: {
            cJSON *list = cJSON_AddArrayToObject(object, figure.key.c_str());
            for (const std::string &entry : figure.list)
                cJSON_AddItemToArray(list, cJSON_CreateString(entry.c_str()));
            break;
        }
        }
    }
    return object;
}

const char *outcome_word(diagnosis_step::outcome result)
{
    switch (result) {
    case diagnosis_step::outcome::ok:
        return "ok";
    case diagnosis_step::outcome::failed:
        return "failed";
    case diagnosis_step::outcome::skipped:
        return "skipped";
    }
    return "unknown";
}

}  // namespace

void diagnosis_report::finish()
{
    const int status = exit_status();
    if (!json_) {
        if (status == 0)
            fprintf(out_, "result: every step passed (exit status 0)\n");
        else
            fprintf(out_, "result: failed at %s (exit status %d)\n",
                    diagnosis_stage_word(static_cast<diagnosis_stage>(status)), status);
        fflush(out_);
        return;
    }
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "agent_version", Pontra::agent_version);
    cJSON *steps = cJSON_AddArrayToObject(root, "steps");
    for (const diagnosis_step &step : steps_) {
        cJSON *entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "target", step.target.c_str());
        cJSON_AddStringToObject(entry, "name", step.name.c_str());
        cJSON_AddBoolToObject(entry, "ok", step.result != diagnosis_step::outcome::failed);
        cJSON_AddStringToObject(entry, "result", outcome_word(step.result));
        cJSON_AddStringToObject(entry, "summary", step.summary.c_str());
        cJSON_AddItemToObject(entry, "figures", figures_object(step.figures));
        if (step.result == diagnosis_step::outcome::failed) {
            cJSON_AddStringToObject(entry, "stage", diagnosis_stage_word(step.stage));
            cJSON_AddStringToObject(entry, "error", step.error.c_str());
            cJSON_AddStringToObject(entry, "advice", step.advice.c_str());
        } else {
            cJSON_AddNullToObject(entry, "error");
            cJSON_AddNullToObject(entry, "advice");
        }
        cJSON_AddItemToArray(steps, entry);
    }
    cJSON *notes = cJSON_AddArrayToObject(root, "notes");
    for (const std::string &line : notes_)
        cJSON_AddItemToArray(notes, cJSON_CreateString(line.c_str()));
    cJSON_AddNumberToObject(root, "exit_status", status);
    if (status)
        cJSON_AddStringToObject(root, "failed_stage",
                                diagnosis_stage_word(static_cast<diagnosis_stage>(status)));
    else
        cJSON_AddNullToObject(root, "failed_stage");
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (text) {
        fprintf(out_, "%s\n", text);
        cJSON_free(text);
    } else {
        // The document could not be printed for want of memory: the status
        // still says how the diagnosis went.
        fprintf(out_, "{\"exit_status\":%d}\n", status);
    }
    fflush(out_);
}
