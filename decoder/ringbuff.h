#pragma once
// CRingBuff: an ordered list of content records under a lock, despite its
// name. The delivery thread keeps its pending records in one (ordered by due
// time) and hands due records to the main thread through another (first in,
// first out).

#include "decoder/content.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace decoder {

class CRingBuff {
public:
    CRingBuff();
    // Records still held are logged and freed.
    ~CRingBuff();
    CRingBuff(const CRingBuff&) = delete;
    CRingBuff& operator=(const CRingBuff&) = delete;

    // Inserts before the first record due later than this one, so records
    // with equal due times keep their arrival order. True when it became the
    // first record.
    bool InsertByDueTime(std::unique_ptr<CContent> content);
    void PushBack(std::unique_ptr<CContent> content);
    void PushFront(std::unique_ptr<CContent> content);
    std::unique_ptr<CContent> TakeFirst();

    struct DueTake {
        std::unique_ptr<CContent> content;   // the first record, when it is due
        std::optional<DATE> firstDue;        // the first record's due time when it was not taken
        std::optional<DATE> nextDue;         // the due time of the record after the taken one
    };
    // Looks at the first record and takes it when its due time is not after now.
    DueTake TakeFirstIfDue(DATE now);

    std::size_t Count() const;
    // The temporary files of the records held.
    std::vector<std::string> FileNames() const;

private:
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<CContent>> m_contents;
};

} // namespace decoder
