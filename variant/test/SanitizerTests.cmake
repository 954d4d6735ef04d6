# The tests that need a sanitizer, as whole files under variant/test, in one
# small binary per sanitizer: the parsers' and index loaders' damaged-input and
# fuzz tests under AddressSanitizer (any new *FuzzTest.cpp outside algo/ joins
# them), the threaded code under ThreadSanitizer. test.sh runs them by label,
# asan or tsan. The library folder reads these lists too: a sanitizer build
# compiles only the library files that these tests reach.
file(GLOB_RECURSE QUANDREL_FUZZ_TESTS CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/*FuzzTest.cpp)
# A stage's fuzz test needs the stages' library: it is listed below.
list(FILTER QUANDREL_FUZZ_TESTS EXCLUDE REGEX "^algo/")
set(QUANDREL_ASAN_TESTS
  base/ModelFileTest.cpp
  readdata/BAMHandleTest.cpp
  readdata/Bam1Test.cpp
  readdata/ReadCacheTest.cpp
  readdata/BamIndexTest.cpp
  readdata/BGZFHandleTest.cpp
  readdata/CramFramingTest.cpp
  readdata/CramIndexTest.cpp
  readdata/FAHandleTest.cpp
  readdata/GenomeIndexTest.cpp
  readdata/GzipHandleTest.cpp
  readdata/IntervalListTest.cpp
  readdata/TabixTest.cpp
  readdata/VCFCacheTest.cpp
  readdata/VCFSplitWriterTest.cpp
  readdata/filters/ReadPhaserTest.cpp
  base/AwsCredentialsTest.cpp
  base/AliyunCredentialsTest.cpp
  base/http/HttpProxyTest.cpp
  ${QUANDREL_FUZZ_TESTS})
list(REMOVE_DUPLICATES QUANDREL_ASAN_TESTS)

# The stages' own parsers of outside text: raw annotation texts, the
# duplication metrics dump, recalibration partial files, CIGAR text, the panel-of-normals file,
# gVCF records and sample columns of the joint genotyper's site merge, the
# given records of the tumour-normal region driver; the
# per-thread alignment engines and the assembly graphs, their passes,
# k-mer store and builder, the local assemblers, the per-thread UMI
# consensus workspaces and the pair realignment's aligners and reads under LeakSanitizer (the feature graph's
# per-position tables read by read positions); the long-read caller's clip
# cleaning, which edits clips and their mate links in place; the artifact
# tables' row buffers, which grow under the rows being written.
set(QUANDREL_ASAN_ALGO_TESTS
  algo/annotator/AnnotationFormsTest.cpp
  algo/annotator/RawDataTest.cpp
  algo/assembler/CigarTest.cpp
  algo/assembler/EdgeChainTest.cpp
  algo/assembler/FeatureGraphAssemblerTest.cpp
  algo/assembler/GraphCleanupTest.cpp
  algo/assembler/GraphDumpTest.cpp
  algo/assembler/GraphPropertyTest.cpp
  algo/assembler/GraphSplitTest.cpp
  algo/assembler/HCLocalAssemblerD1Test.cpp
  algo/assembler/HCLocalAssemblerTest.cpp
  algo/assembler/LocalAssemblerTest.cpp
  algo/assembler/MultiKmerAssemblerD1Test.cpp
  algo/assembler/MultiKmerAssemblerTest.cpp
  algo/assembler/PathTraceTest.cpp
  algo/assembler/ReadSequenceKmerGraphBuilderTest.cpp
  algo/assembler/ScaffoldGraphTest.cpp
  algo/assembler/SeqBaseGraphTest.cpp
  algo/assembler/SeqKmerGraphUtilTest.cpp
  algo/assembler/SmithWatermanTest.cpp
  algo/assembler/SoftClipExtensionTest.cpp
  algo/cnv/CnvTextFilesFuzzTest.cpp
  algo/cnv/PanelOfNormalsTest.cpp
  algo/cnv/SegmentsFileFuzzTest.cpp
  algo/onco/TNhaplotyper2RegionTest.cpp
  algo/dedup/DedupMetricsTest.cpp
  algo/dedup/MateInfoByVcfTest.cpp
  algo/metrics/ArtifactLibraryMetricsTest.cpp
  algo/qcal/RecalTableFileTest.cpp
  algo/qcal/ReadQualCalTest.cpp
  algo/umi/PaddedAlignerTest.cpp
  algo/umi/UmiCallerThreadTest.cpp
  algo/umi/UmiModelFileDamageTest.cpp
  algo/umi/UmiPairProjectionTest.cpp
  algo/umi/UmiPairRealignTest.cpp
  algo/umi/UmiContextModelsTest.cpp
  algo/umi/UmiModelThreadTest.cpp
  algo/vcall/GVCFtyperSampleDataTest.cpp
  algo/vcall/GVCFtyperSiteMergeTest.cpp
  algo/vcall/IndelQualCalTableTest.cpp
  algo/vcall/PileupKernelsTest.cpp
  algo/vcall/corvane/CorvaneAssemblyD1Test.cpp
  algo/vcall/corvane/CorvaneReadPrepTest.cpp
)

set(QUANDREL_TSAN_TESTS
  algo/cnv/AllelicFractionPoolTest.cpp
  algo/cnv/CnvTextFilesTest.cpp
  algo/cnv/PanelOfNormalsTest.cpp
  algo/cnv/WorkTeamTest.cpp
  algo/cnv/SegmentsTest.cpp
  algo/cnv/StoppingBoundariesTest.cpp
  algo/metrics/ArtifactLibraryMetricsTest.cpp
  algo/rewrite/RealignConsensusTest.cpp
  base/ThreadCoopTest.cpp
  base/TempDirRefTest.cpp
  base/OrderedFileWriterTest.cpp
  driver/SharderTest.cpp
  driver/WalkerTest.cpp
  readdata/BGZFHandleTest.cpp
  readdata/BGZFBlockCacheTest.cpp
  readdata/CramRefTest.cpp
  readdata/CramWriterTest.cpp
  readdata/ParallelBamWriterTest.cpp
  readdata/IntervalListTest.cpp
  readdata/ReadStreamTest.cpp
  readdata/RefSeqTableTest.cpp
  readdata/SeekHintsTest.cpp
  readdata/TabixTest.cpp
  readdata/filters/AssignGeneReadTransformTest.cpp
  readdata/filters/StringSetTest.cpp
  readdata/s3file/HTTPFileThreadTest.cpp
  readdata/s3file/ObjectStoreFileTest.cpp
  base/http/HttpProxyTest.cpp
  algo/annotator/AnnotatorTest.cpp
  algo/dedup/ParallelSortTest.cpp
  algo/dedup/ToleranceGroupingTest.cpp
  algo/dedup/UmiTrainingThreadTest.cpp
  algo/assembler/FeatureGraphAssemblerD1Test.cpp
  algo/assembler/GraphPassThreadTest.cpp
  algo/assembler/HCLocalAssemblerD1Test.cpp
  algo/assembler/KmerGraphThreadTest.cpp
  algo/assembler/MultiKmerAssemblerD1Test.cpp
  algo/vcall/GVCFtyperStreamTest.cpp
  algo/vcall/PairHMMThreadTest.cpp
  algo/vcall/RegionCallerTest.cpp
  algo/vcall/corvane/CorvaneModelApplyTest.cpp
  algo/onco/SomaticCountTablesTest.cpp
  algo/onco/TNhaplotyper2RegionCallTest.cpp
  algo/onco/TNhaplotyper2RegionPoolTest.cpp
  algo/onco/StrandArtifactThreadTest.cpp
  algo/onco/OrientationBiasModelTest.cpp
  base/FileReaperTest.cpp
  algo/vcall/ReadRealignerTest.cpp
  algo/vcall/RegionAssemblyThreadTest.cpp
  algo/umi/GroupByMatchTest.cpp
  algo/umi/GroupItemTest.cpp
  algo/umi/SubGroupTest.cpp
  algo/umi/UmiCallerThreadTest.cpp
  algo/umi/UmiModelThreadTest.cpp
  algo/umi/UmiObservationsThreadTest.cpp
  algo/umi/UmiErrorModelTrainingThreadTest.cpp
  algo/umi/UmiTaskTest.cpp
  algo/umi/UmiTagStreamTest.cpp
  algo/umi/BigDataTrainingTest.cpp
)
