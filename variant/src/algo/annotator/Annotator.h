#ifndef ALGO_ANNOTATOR_ANNOTATOR_H
#define ALGO_ANNOTATOR_ANNOTATOR_H

// The annotation framework: an annotation class declares the INFO and FORMAT
// keys it can write in a static definition table; one builder per class
// registers under those keys before main; a stage picks the best builder of
// every selected key and gets one annotator per chosen builder. The
// annotators of a stage are shared by all its engines and are const.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Algo;
class AnnotationContext;
class VariantContext;
class VCFHeader;

struct AnnotationDef {
    int32_t kind;  // 1 INFO, 2 FORMAT
    const char* id;  // null ends a table
    const char* number;
    const char* type;
    const char* description;  // with its double quotes
};

enum { kAnnotationInfo = 1, kAnnotationFormat = 2 };

class Annotator {
public:
    // Merges the raw texts of one INFO key over several records (gVCF
    // inputs) and renders the merged text.
    class RawData {
    public:
        explicit RawData(const char* k) : key(k ? k : "") {}
        virtual ~RawData() {}
        virtual void reset() = 0;
        // alleleMap[i]: the input record's value group of output allele i,
        // -1 when it lacks the allele. Only [text, text + length) is read.
        // False when the text is not of the class's form.
        virtual bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t length) = 0;
        // False, both strings untouched, when nothing was accumulated.
        virtual bool output(std::string& outKey, std::string& value) = 0;

        std::string key;
    };

    typedef std::set<std::string, std::less<>> KeySet;

    const AnnotationDef* defs = nullptr;
    int32_t gvcf = 0;
    KeySet infoKeys;
    KeySet formatKeys;

    virtual ~Annotator() {}
    virtual void annotate(VariantContext& vc, const AnnotationContext& ctx) const = 0;
    // Removes every line of the class's keys, then adds those selected.
    virtual void addHeaderLines(VCFHeader& header);

    // The raw-data accumulator of a key, null when the class keeps none.
    // Classes that keep raw data hide this with their own.
    static RawData* createRawData(const char* key) { return nullptr; }

    bool isInfoSelected(const char* key) const { return infoKeys.find(key) != infoKeys.end(); }
    bool isFormatSelected(const char* key) const { return formatKeys.find(key) != formatKeys.end(); }
    // Append one printf-formatted value when the key is selected.
    void setInfo(VariantContext& vc, const char* key, const char* fmt, ...) const
        __attribute__((format(printf, 4, 5)));
    void setFormat(VariantContext& vc, const char* sample, const char* key, const char* fmt, ...) const
        __attribute__((format(printf, 5, 6)));
};

class AnnotatorBuilder {
public:
    explicit AnnotatorBuilder(const AnnotationDef* d) : defs(d) {}
    virtual ~AnnotatorBuilder() {}
    AnnotatorBuilder(const AnnotatorBuilder&) = delete;
    AnnotatorBuilder& operator=(const AnnotatorBuilder&) = delete;

    virtual Annotator* create(bool gvcf) = 0;
    virtual Annotator::RawData* createRawData(const char* key) = 0;
    // 0: the builder does not serve that stage.
    virtual int priority(const Algo* algo) { return 1; }

    const AnnotationDef* defs;
};

typedef std::multimap<std::string, AnnotatorBuilder*> AnnotatorRegistry;
// Built on first use, so they exist before any static builder registers.
AnnotatorRegistry& infoAnnotatorRegistry();
AnnotatorRegistry& formatAnnotatorRegistry();
// Inserts the builder under every key of its table (after the builders
// already there).
void registerAnnotatorBuilder(AnnotatorBuilder* builder);

template <class X>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
public:
    explicit TemplateAnnotatorBuilder(const AnnotationDef* d) : AnnotatorBuilder(d) {
        registerAnnotatorBuilder(this);
    }
    Annotator* create(bool gvcf) override {
        X* x = new X();
        x->defs = defs;
        x->gvcf = gvcf;
        return x;
    }
    Annotator::RawData* createRawData(const char* key) override { return X::createRawData(key); }
};

// A stage's own variant of a class: wins for stages of type A (or derived),
// serves no other stage.
template <class X, class A>
class AlgoSpecificAnnotatorBuilder : public TemplateAnnotatorBuilder<X> {
public:
    using TemplateAnnotatorBuilder<X>::TemplateAnnotatorBuilder;
    int priority(const Algo* algo) override { return algo && dynamic_cast<const A*>(algo) ? 10 : 0; }
};

// The first builder with the highest positive priority for the stage among
// the key's builders of that kind; null when none serves it.
AnnotatorBuilder* chooseAnnotatorBuilder(int kind, const std::string& key, const Algo* algo);

// One annotator per chosen builder, holding every selected key that chose
// it, in the order the builders were first chosen. Keys that no builder
// serves for the stage are appended to `unserved` when it is given.
void createAnnotators(const std::vector<std::string>& infoKeys, const std::vector<std::string>& formatKeys,
                      const Algo* algo, bool gvcf, std::vector<std::unique_ptr<Annotator>>& out,
                      std::vector<std::string>* unserved = nullptr);

#endif
