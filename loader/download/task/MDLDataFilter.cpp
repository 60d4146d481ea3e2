/*
 * Keeps a registry of filter kinds by id and builds from it the chain that downloaded bytes pass
 * through. The factory creates and destroys filters through the registered function pair, and a
 * filter goes back with the id it was obtained under. The holder links each filter to the next and
 * the last one to the output writer, so the state holder and the output writer must be set before
 * init, which reads both.
 */
#include "loader/download/task/MDLDataFilter.h"

#include <algorithm>

namespace com {
namespace xq {
namespace zvm {
namespace mdlv2 {

namespace {
void defaultDeleteFilter(MDLDataFilter* filter) { delete filter; }
struct InnerFilter {
    int id;
    const char* name;
    MDLDataFilterFactory::CreateFn create;
    MDLDataFilterFactory::DeleteFn destroy;
};
// The entry with id -1 ends the table and must stay last; registerInnerDataFilters stops at it.
const InnerFilter kInnerFilters[] = {{-1, "", nullptr, nullptr}};
} // namespace

MDLDataFilter::~MDLDataFilter() = default;

MDLDataFilterFactory::MDLDataFilterFactory() = default;
MDLDataFilterFactory::~MDLDataFilterFactory() = default;

MDLDataFilterFactory* MDLDataFilterFactory::getInstance() {
    static MDLDataFilterFactory* factory = new MDLDataFilterFactory();
    return factory;
}

void MDLDataFilterFactory::registerInnerDataFilters() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const InnerFilter* f = kInnerFilters; f->id != -1; ++f) {
        mKinds[f->id] = Kind{f->name, f->create, f->destroy};
        mNames.emplace_back(f->name);
    }
}

int MDLDataFilterFactory::registerDataFilter(const std::string& name, CreateFn create, DeleteFn destroy) {
    if (!create || name.empty()) return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    if (std::find(mNames.begin(), mNames.end(), name) != mNames.end()) return -1;
    int id = mNextId++;
    mKinds[id] = Kind{name, create, destroy ? destroy : &defaultDeleteFilter};
    mNames.push_back(name);
    return id;
}

void MDLDataFilterFactory::unregisterDataFilter(int id) {
    if (id < 0) return;
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mKinds.find(id);
    if (it == mKinds.end()) return;
    auto n = std::find(mNames.begin(), mNames.end(), it->second.name);
    if (n != mNames.end()) mNames.erase(n);
    mKinds.erase(it);
}

// The registered functions are host code: called after the lock is released.
MDLDataFilter* MDLDataFilterFactory::obtainDataFilter(int id) {
    CreateFn create = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mKinds.find(id);
        if (it != mKinds.end()) create = it->second.create;
    }
    return create ? create() : nullptr;
}

void MDLDataFilterFactory::givebackDataFilter(int id, MDLDataFilter* filter) {
    if (!filter) return;
    // Plain delete is used when the id is no longer registered, which can happen while filters of
    // that kind are still in a chain.
    DeleteFn destroy = &defaultDeleteFilter;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mKinds.find(id);
        if (it != mKinds.end() && it->second.destroy) destroy = it->second.destroy;
    }
    destroy(filter);
}

MDLDataFilterHolder::MDLDataFilterHolder(MDLDataFilterFactory* factory)
    : mFactory(factory ? factory : MDLDataFilterFactory::getInstance()) {}

MDLDataFilterHolder::~MDLDataFilterHolder() { reset(); }

void MDLDataFilterHolder::init(std::vector<int>& ids) {
    for (int id : ids) {
        MDLDataFilter* filter = mFactory->obtainDataFilter(id);
        if (!filter) continue;
        filter->setStateHolder(mState);
        filter->startFilter();
        // Unknown ids are skipped without a gap: with ids 1, 7, 2 and no kind 7, filter 1 writes
        // to filter 2, and filter 2 to the output writer.
        if (!mChain.empty()) mChain.back().second->setOutputWriter(filter);
        mChain.emplace_back(id, filter);
    }
    if (!mChain.empty()) mChain.back().second->setOutputWriter(mOutput);
}

void MDLDataFilterHolder::reset() {
    for (auto& entry : mChain) {
        // Each filter gets an empty state holder before it is stopped and handed back.
        entry.second->setStateHolder(MDLStateHolder());
        entry.second->stopFilter();
        mFactory->givebackDataFilter(entry.first, entry.second);
    }
    mChain.clear();
}

void MDLDataFilterHolder::config(int key, MDLValue& value) {
    for (auto& entry : mChain) entry.second->config(key, value);
}

int MDLDataFilterHolder::writeData(unsigned char* data, int size, long long offset) {
    // Only the first filter is called here; the later ones get their bytes from the filter before
    // them.
    if (!mChain.empty()) return mChain.front().second->writeData(data, size, offset);
    if (mOutput) return mOutput->writeData(data, size, offset);
    return 0;
}

} // namespace mdlv2
} // namespace zvm
} // namespace xq
} // namespace com
