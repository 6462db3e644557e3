#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/file_service.hpp"

namespace kelvora {

// Takes the file of the multipart field "file" and hands it to the upload service.
class FileHandlerImpl final : public FileHandler {
public:
    explicit FileHandlerImpl(FileService& service) : service_(service) {}

    void UploadProfileAvatar(HttpContext& c) override;
    void UploadDocument(HttpContext& c) override;

private:
    FileService& service_;
};

}  // namespace kelvora
