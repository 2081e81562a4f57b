#pragma once
// ADOX as the system uses it to make a database: a catalog that creates the
// file, tables of typed columns, and indexes.
//
// Each column keeps Jet's rules, whoever writes the row (the system's bound
// statements or a client's literal SQL): 32-bit integers, doubles, dates
// stored as "YYYY/MM/DD hh:mm:ss" (any date form Jet reads, or an OLE date
// number, is brought to it), booleans as -1 and 0 (any non-zero number,
// "true", "yes" and "on" are true), and text compared without regard to ASCII
// case and cut to the column's defined size (Jet refuses such a row, and the
// content would be lost). A value of the wrong kind is refused with
// DB_E_CANTCONVERTVALUE. An AutoIncrement column left out of an insert gets
// the highest value so far plus one; explicit values are kept.
//
// A table is made when it is appended to the catalog, with the indexes it
// holds then; an index appended to a table that exists is made at once.

#include "platform/ado/ado.h"

#include <string>

namespace ADOX {

using ::DataTypeEnum;
using ::adBoolean;
using ::adDate;
using ::adDouble;
using ::adInteger;
using ::adVarWChar;
using ::adWChar;

enum ColumnAttributesEnum {
    adColFixed = 1,
    adColNullable = 2,  // without it, a row must give the column a value
};

class _Column;
class Columns;
class _Index;
class Indexes;
class _Table;
class Tables;
class _Catalog;

using _ColumnPtr = platform::ado::InterfacePtr<_Column>;
using ColumnsPtr = platform::ado::InterfacePtr<Columns>;
using _IndexPtr = platform::ado::InterfacePtr<_Index>;
using IndexesPtr = platform::ado::InterfacePtr<Indexes>;
using _TablePtr = platform::ado::InterfacePtr<_Table>;
using TablesPtr = platform::ado::InterfacePtr<Tables>;
using _CatalogPtr = platform::ado::InterfacePtr<_Catalog>;

// A column's settings can change until its table is made.
class _Column : public IUnknown {
public:
    virtual void PutAttributes(LONG Attributes) = 0;      // ColumnAttributesEnum flags
    virtual void PutAutoIncrement(VARIANT_BOOL Value) = 0; // the "AutoIncrement" property

protected:
    ~_Column() = default;
};

class Columns : public IUnknown {
public:
    // DefinedSize counts characters for text (1 to 255; 0 means 255).
    virtual void Append(LPCOLESTR Name, DataTypeEnum Type = adVarWChar, LONG DefinedSize = 0) = 0;
    virtual _ColumnPtr GetItem(LPCOLESTR Name) = 0;
    virtual LONG GetCount() = 0;

protected:
    ~Columns() = default;
};

class _Index : public IUnknown {
public:
    virtual void PutName(LPCOLESTR Name) = 0;
    virtual void PutUnique(VARIANT_BOOL Unique) = 0;
    virtual void PutPrimaryKey(VARIANT_BOOL PrimaryKey) = 0;  // a primary key is unique
    virtual ColumnsPtr GetColumns() = 0;                      // append the names only

protected:
    ~_Index() = default;
};

class Indexes : public IUnknown {
public:
    virtual void Append(_Index* Index) = 0;
    virtual LONG GetCount() = 0;

protected:
    ~Indexes() = default;
};

class _Table : public IUnknown {
public:
    virtual void PutName(LPCOLESTR Name) = 0;
    virtual ColumnsPtr GetColumns() = 0;
    virtual IndexesPtr GetIndexes() = 0;

protected:
    ~_Table() = default;
};

class Tables : public IUnknown {
public:
    virtual void Append(_Table* Table) = 0;
    virtual LONG GetCount() = 0;

protected:
    ~Tables() = default;
};

class _Catalog : public IUnknown {
public:
    // Creates a new database file from "Provider=...;Data Source=path" or a
    // bare path; an existing file is an error.
    virtual void Create(LPCOLESTR ConnectionString) = 0;
    virtual TablesPtr GetTables() = 0;

protected:
    ~_Catalog() = default;
};

} // namespace ADOX

namespace platform::ado {

template <>
struct Factory<ADOX::_Catalog> {
    static HRESULT Create(ADOX::_Catalog** catalog);
};

template <>
struct Factory<ADOX::_Table> {
    static HRESULT Create(ADOX::_Table** table);
};

template <>
struct Factory<ADOX::_Index> {
    static HRESULT Create(ADOX::_Index** index);
};

} // namespace platform::ado
