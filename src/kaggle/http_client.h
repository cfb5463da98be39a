// The real client over HTTPS, private to the Kaggle client (make_http_client builds it).
//
// RPC calls are JSON POSTs to <endpoint>/v1/<package>.<Service>/<Method> with HTTP Basic
// credentials (http_client.cpp, which also reads their answers into records). Transfers are the
// rest (http_transfers.cpp): the live log stream, downloads of output files and dataset
// archives, and upload PUTs. Downloads and uploads go to signed URLs with no credentials; their
// redirects are followed here, never by libcurl, so nothing credentialed crosses to another
// host.
#pragma once

#include "kaggle/client.h"
#include "kaggle/http.h"
#include "kaggle/internal.h"
#include "kaggle/refs.h"

#include <memory>
#include <string>

namespace kaggle {

class HttpClient final : public Client {
  public:
    HttpClient(Credentials credentials, Options options);

    std::string username() const override { return credentials_.username; }

    // RPC calls
    KernelPage list_kernels(const ListKernelsRequest& request) override;
    PushAnswer save_kernel(const SaveKernelRequest& request) override;
    SessionStatus kernel_status(const std::string& kernel_ref) override;
    void cancel_kernel(const std::string& kernel_ref) override;
    void cancel_kernel_session(std::int64_t session_id) override;
    std::string kernel_log(const std::string& kernel_ref) override;
    void read_kernel_log(const std::string& kernel_ref,
                         const std::function<void(std::string_view)>& on_text) override;
    OutputPage list_kernel_output(const std::string& kernel_ref,
                                  const std::string& page_token) override;
    KernelBlob get_kernel(const std::string& kernel_ref) override;
    AcceleratorQuota accelerator_quota() override;
    DatasetPage list_datasets(const ListDatasetsRequest& request) override;
    DatasetFilesPage list_dataset_files(const std::string& dataset_ref,
                                        const std::string& page_token) override;
    std::string dataset_status(const std::string& dataset_ref) override;
    CreateDatasetAnswer create_dataset(const NewDataset& request) override;
    CreateDatasetAnswer create_dataset_version(const NewDatasetVersion& request) override;

    // Transfers
    DownloadResult download_kernel_output(const std::string& kernel_ref, const fs::path& dest,
                                          const KeptName& kept = {}) override;
    StreamEnd stream_kernel_log(const std::string& kernel_ref, const LogHandler& on_event,
                                const StopCondition& should_stop) override;
    DownloadResult download_dataset(const std::string& dataset_ref, const fs::path& dest,
                                    bool unzip) override;

  private:
    // The ref, or a support::ValueError before any request.
    KernelRef kernel_ref_of(const std::string& text) const;
    DatasetRef dataset_ref_of(const std::string& text) const;

    // A request to the API host, with credentials and the RPC time limit.
    http::Request api_request(const std::string& method, const std::string& url) const;
    // A request to a signed URL: no credentials, no total limit, a lowest speed.
    http::Request transfer_request(const std::string& method, const std::string& url) const;

    // The largest answer of an ordinary RPC (listings, status, quota, push and upload answers:
    // kilobytes), and of the two that carry a run's log or its executed notebook.
    static constexpr std::size_t MAX_RPC_ANSWER = std::size_t{16} << 20;
    static constexpr std::size_t MAX_LARGE_ANSWER = std::size_t{256} << 20;

    // One RPC: the answer as JSON, or the error it stands for. A 429 with a short Retry-After
    // is waited out (interruptibly) and sent again, twice at most. With `log`, the answer's
    // top-level "log" text is moved there out of the received buffer (take_text_member); with
    // `on_log`, that text is handed to it as the answer arrives (TextMemberReader) and the
    // answer is never held whole. `should_stop` (may be empty) is asked while the request runs
    // and during a wait before it is sent again: once it answers true the call ends with a
    // TransportError.
    Json rpc(const std::string& method, const Json& body, std::size_t max_answer = MAX_RPC_ANSWER,
             std::string* log = nullptr,
             const std::function<void(std::string_view)>* on_log = nullptr,
             const StopCondition& should_stop = {});
    // An RPC whose answer must be a JSON object: anything else (a list, a text, a number)
    // is a TransportError, never read as an answer that left every field out (a push taken
    // as accepted, an output list taken as empty). The arguments are those of rpc.
    Json object_rpc(const std::string& method, const Json& body,
                    std::size_t max_answer = MAX_RPC_ANSWER, std::string* log = nullptr,
                    const StopCondition& should_stop = {});
    // The URL of an RPC method.
    std::string method_url(const std::string& method) const;

    // One ListKernelSessionOutput answer for `body`: its files, its log and the next token.
    OutputPage output_page(const Json& body, const StopCondition& should_stop = {});
    // One page of a run's output list, asked for as Kaggle's own client asks for it.
    OutputPage output_list_page(const KernelRef& ref, const std::string& page_token,
                                const StopCondition& should_stop = {});
    // Streams a signed URL's body into fd, following redirects without credentials. With
    // `write_back` the disk's write-back starts as the file grows (a file that replaces one and
    // is synced before its rename); a new file or a scratch file read once and dropped is left
    // to the page cache.
    void fetch(std::string url, int fd, const fs::path& path, bool write_back);
    // Uploads the selected files of a folder; the files part of a create request.
    Json upload_files(const UploadSelection& selection);
    // Uploads one file under `name`; its upload token.
    std::string upload_file(const fs::path& path, const std::string& name);
    // PUTs the file to the upload URL; after a 5xx it asks how much arrived (308 with a
    // Range) and sends the rest.
    void put_blob(const std::string& url, int fd, std::uint64_t size);

    Credentials credentials_;
    Options options_;
    std::string endpoint_;
    // The handles of every call, kept with their connections: polls, pages and output files
    // go over connections already open.
    std::unique_ptr<http::Pool> pool_ = std::make_unique<http::Pool>();
};

}  // namespace kaggle
