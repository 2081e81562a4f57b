/*
 * Keeps a vector of owned content records behind one mutex, and every method except the destructor
 * locks before touching it. Records enter by due-time insertion or at either end, and they leave
 * only from the front, either unconditionally or once their due time has come. TakeFirstIfDue also
 * reports the due times a caller needs to decide how long to wait. Whatever is still held at
 * destruction is written to the error log before the unique pointers free it.
 */
#include "decoder/ringbuff.h"

#include "cachedb/cacheutil.h"
#include "cachedb/debuglog.h"

#include <algorithm>
#include <string>

namespace decoder {

// Room for ten records is reserved to avoid early reallocations; the vector still grows past that.
CRingBuff::CRingBuff() { m_contents.reserve(10); }

CRingBuff::~CRingBuff()
{
    // An empty buffer logs nothing; otherwise a count line is followed by one line per leftover
    // record. No lock is taken here, so no other thread may still be using the buffer.
    if (m_contents.empty())
        return;
    using cachedb::DateTextMode;
    using cachedb::FormatDate;
    std::string entry = "~CRingBuff::RingBuffに残っているデータ数 =" + std::to_string(m_contents.size()) + "\n";
    for (const std::unique_ptr<CContent>& content : m_contents) {
        entry += "fileName=" + content->fileName + " Name=" + content->Name + " mime=" + content->m_strMime +
                 " tmCur=" + FormatDate(content->tmCur, DateTextMode::Display) +
                 " tmTouched=" + FormatDate(content->tmTouched, DateTextMode::Display) +
                 " tmExpired=" + FormatDate(content->tmExpired, DateTextMode::Display) + "\n";
    }
    cachedb::LogError(entry, "RingBuff", 54);
}

bool CRingBuff::InsertByDueTime(std::unique_ptr<CContent> content)
{
    std::lock_guard guard(m_lock);
    DATE due = content->tmCur;
    // The strict greater-than skips past equal due times: with two records due at 1 s held, a new
    // 1 s record lands after both, which keeps arrival order.
    auto later = std::find_if(m_contents.begin(), m_contents.end(),
                              [due](const std::unique_ptr<CContent>& held) { return held->tmCur > due; });
    // This is computed before the insert, because inserting invalidates the iterator. In an empty
    // vector begin equals end, so the first record inserted reports true.
    bool first = later == m_contents.begin();
    m_contents.insert(later, std::move(content));
    return first;
}

void CRingBuff::PushBack(std::unique_ptr<CContent> content)
{
    std::lock_guard guard(m_lock);
    m_contents.push_back(std::move(content));
}

void CRingBuff::PushFront(std::unique_ptr<CContent> content)
{
    std::lock_guard guard(m_lock);
    m_contents.insert(m_contents.begin(), std::move(content));
}

std::unique_ptr<CContent> CRingBuff::TakeFirst()
{
    std::lock_guard guard(m_lock);
    if (m_contents.empty())
        return nullptr;
    // Moving out leaves a null pointer at the front, which erase then removes. Erasing at the
    // front shifts every remaining pointer, so the cost grows with the count.
    std::unique_ptr<CContent> first = std::move(m_contents.front());
    m_contents.erase(m_contents.begin());
    return first;
}

CRingBuff::DueTake CRingBuff::TakeFirstIfDue(DATE now)
{
    std::lock_guard guard(m_lock);
    DueTake take;
    if (m_contents.empty())
        return take;
    // A record due exactly at now is taken, since only a strictly later time is refused. When it
    // is not due, nothing is removed and firstDue tells the caller when to look again.
    if (m_contents.front()->tmCur > now) {
        take.firstDue = m_contents.front()->tmCur;
        return take;
    }
    take.content = std::move(m_contents.front());
    m_contents.erase(m_contents.begin());
    // nextDue stays empty when the record just taken was the last one.
    if (!m_contents.empty())
        take.nextDue = m_contents.front()->tmCur;
    return take;
}

std::size_t CRingBuff::Count() const
{
    std::lock_guard guard(m_lock);
    return m_contents.size();
}

std::vector<std::string> CRingBuff::FileNames() const
{
    std::lock_guard guard(m_lock);
    std::vector<std::string> names;
    names.reserve(m_contents.size());
    for (const std::unique_ptr<CContent>& content : m_contents)
        names.push_back(content->fileName);
    return names;
}

} // namespace decoder
