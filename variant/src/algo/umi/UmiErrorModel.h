#ifndef ALGO_UMI_UMIERRORMODEL_H
#define ALGO_UMI_UMIERRORMODEL_H

// The trainable UMI error models the UMI context keeps per kind of error
// (simplex and duplex, base and indel): a copy of the error-model options,
// the table of probability models by read flag and group size, and tables
// trained for repeat categories. They are stored in small binary model
// files and hand out the model that fits a UMI group, wrapped for repeat
// awareness, to the consensus.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/UmiModel.h"
#include "algo/umi/UmiParam.h"

class BAMRead;
class Read;
class thread_coop;

namespace UMI_MODEL {

class Datum;
struct AccumItem;

class UMIErrorModel {
public:
    UMIErrorModel(const UMIModelParam& param, const char* name);
    virtual ~UMIErrorModel();
    UMIErrorModel(const UMIErrorModel&) = delete;
    UMIErrorModel& operator=(const UMIErrorModel&) = delete;

    virtual bool empty() const { return group.models.empty(); }
    // 4 for base models, 2 indel_err_cutoff + 2 for indel models.
    virtual int numStates() const = 0;
    // Writes the model file; throws InvalidArgument when the file cannot be
    // opened or written.
    virtual bool save(const char* path) const;
    // Reads a file of this class; throws InvalidArgument naming the file
    // (and, for damaged content, what was wrong and its byte offset).
    virtual bool load(const char* path);
    // The group's model with the repeat-category models that have one for
    // it; the caller completes it with initContext and owns it.
    virtual RepAwareErrorModel* getRepAwareModel(int count, int readflag) const;
    // The same models put into w, whose window and mask are left alone; a
    // reused w allocates only for repeat-category models.
    void fillRepAwareModel(RepAwareErrorModel& w, int count, int readflag) const;
    virtual const ErrorModel* getErrorModel(int count, int readflag) const {
        return group.getErrorModel(count, readflag);
    }
    virtual const UMIModelParam& getParam() const { return param; }
    // A model of this kind built from training parameters; caller owns it.
    virtual ErrorModel* newErrorModel(const double* params) const = 0;
    // A wrapper for a consensus window of consensusLen positions with the
    // given repeat mask: a repeat-category model applies only inside
    // repeats (null when the mask marks none), any other model everywhere.
    // The mask must outlive the wrapper; the caller owns it.
    virtual RepAwareErrorModel* newRepAwareModel(const ErrorModel* model, const std::vector<unsigned char>& repMask,
                                                 int consensusLen) const;
    // The same into w (false where newRepAwareModel gives null); a reused w
    // allocates nothing.
    bool fillWindowModel(RepAwareErrorModel& w, const ErrorModel* model, const std::vector<unsigned char>& repMask,
                         int consensusLen) const;
    // Replaces the whole table by one model built from params.
    virtual void setSingleModel(const double* params, int n);
    virtual int trainMode() const = 0;
    virtual int64_t minTrainDataSize() const = 0;

    // Training by maximum likelihood over the datums of data (the datum-
    // trained classes; the others keep these no-ops). addDatum appends the
    // datum of one group's reads and says whether it keeps pointers to them
    // (the caller must then keep the reads alive while data holds it).
    virtual bool addDatum(const std::vector<BAMRead*>& reads);
    virtual AccumItem* newAccumItem(int counter) const;
    // Adds what one datum shows under model to acc.
    virtual void collectData(const ErrorModel* model, const Datum* datum, AccumItem* acc) const;
    // The fitted model of data, or null; errRate gets the fitted rate.
    virtual ErrorModel* optimize(const std::vector<const Datum*>& data, thread_coop* pool, double& errRate);
    // The repeat-category tables (max_rep_unit_len > 0), then the general one.
    virtual void trainRepModels(thread_coop* pool);
    // Fills one table from data, by read flag and group size or as one model.
    void train(thread_coop* pool, ErrorModelGroup& into);
    // Deletes every model and makes one from params (the class's defaults
    // when n is not the class's parameter count).
    virtual void resetModels(const double* params, int n);

    // The model of the class named in the file, loaded from it.
    static std::unique_ptr<UMIErrorModel> createFromFile(const UMIModelParam& param, const char* path);

    UMIModelParam param;
    std::string name;
    int32_t minGroupSize = 0;
    int32_t maxGroupSize = 0;
    ErrorModelGroup group;
    int32_t isRepModel = 0;
    int32_t repLo = 1, repHi = 85;
    std::map<std::pair<int32_t, int32_t>, std::unique_ptr<ErrorModelGroup>> repGroups;
    std::deque<std::unique_ptr<Datum>> data;

protected:
    // The file head: name length with the NUL, then the name. readHead
    // checks it against name.
    void writeHead(FILE* f) const;
    void readHead(FILE* f, const char* path) const;
};

class UMIBaseErrorModel : public UMIErrorModel {
public:
    UMIBaseErrorModel(const UMIModelParam& param, const char* name = "UMIBaseErrorModel")
        : UMIErrorModel(param, name) {}
    int numStates() const override { return 4; }
    // A lookup-table model of rate params[0] without duplex table.
    ErrorModel* newErrorModel(const double* params) const override;
    int trainMode() const override { return param.err_model_train_mode; }
    int64_t minTrainDataSize() const override { return param.err_model_min_train_data_size; }

    bool addDatum(const std::vector<BAMRead*>& reads) override;
    AccumItem* newAccumItem(int counter) const override;
    void collectData(const ErrorModel* model, const Datum* datum, AccumItem* acc) const override;
    ErrorModel* optimize(const std::vector<const Datum*>& data, thread_coop* pool, double& errRate) override;
    void resetModels(const double* params, int n) override;
};

class UMIIndelErrorModel : public UMIErrorModel {
public:
    UMIIndelErrorModel(const UMIModelParam& param, const char* name = "UMIIndelErrorModel")
        : UMIErrorModel(param, name) {}
    int numStates() const override { return 2 * param.indel_err_cutoff + 2; }
    // Insertion pair params[0..1], deletion pair params[2..3], length bound
    // indel_err_cutoff, this model's weights.
    ErrorModel* newErrorModel(const double* params) const override;
    int trainMode() const override { return param.indel_err_model_train_mode; }
    int64_t minTrainDataSize() const override { return param.indel_err_model_min_train_data_size; }

    // Groups aligned alike become a DatumDummy (false: no read kept).
    bool addDatum(const std::vector<BAMRead*>& reads) override;
    AccumItem* newAccumItem(int counter) const override;
    void collectData(const ErrorModel* model, const Datum* datum, AccumItem* acc) const override;
    ErrorModel* optimize(const std::vector<const Datum*>& data, thread_coop* pool, double& errRate) override;
    void resetModels(const double* params, int n) override;

    std::vector<double> weights;  // per state; empty: none
};

// The extension probability of a geometric length distribution fitted to
// the counts of the (at most three) shortest lengths with a count; ratio
// is left alone with fewer than two entries.
// Model-file helpers shared by the trainable classes.
struct FileCloser {
    void operator()(FILE* f) const;
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
// Throws "Cannot open file" with the system's reason.
FilePtr open_model_file(const char* path, const char* mode);
// The class name of a file head of at most maxLen bytes (NUL included).
std::string read_class_name(FILE* f, const char* path, int maxLen);
// Removes the partial file (when regular) and throws "Cannot write file".
[[noreturn]] void throw_model_write_error(const char* path, int err);

void fitGeometricRatio(const std::map<int32_t, int64_t>& counts, double* ratio);

// Draws a read's indel profile (one (tag, signed length) per read position)
// on standard error, for the training's debug switch.
void dumpIndelProfile(const Read* read, const std::vector<std::pair<int32_t, int32_t>>& profile);
// The same drawing as text.
std::string indelProfileText(const std::string& readName, const std::string& cigar,
                             const std::vector<std::pair<int32_t, int32_t>>& profile);

}  // namespace UMI_MODEL

#endif
