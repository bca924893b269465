/*
 * Constructs BaiduClient, whose REST configuration is built from the same hosts it keeps, and
 * provides getJSON, the plain GET used by the requests sent outside the REST layer.
 */
#include "pan/baidu_client.h"

#include "base/strings.h"

namespace nimbrel::pan {

BaiduClient::BaiduClient(AccessTokenSource token_source, DeviceIDSource device_id,
                         const global::CloudHosts& hosts)
    : tokenSource(std::move(token_source)),
      deviceID(std::move(device_id)),
      hosts_(hosts),
      api(openapi::NewConfiguration(hosts)),
      httpClient(std::make_unique<net::HttpClient>()) {}

Result<Json> BaiduClient::getJSON(const Context& ctx, const std::string& url) {
  net::ClientRequest req;
  req.url = url;
  req.headers.Set("Accept", "application/json; charset=UTF-8");
  auto resp = httpClient->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 300) {
    return Fail("baidu api failed: " + std::string(strings::TrimSpace(resp->body)));
  }
  // Any JSON kind is accepted here, and callers check for an object; a parse error is returned
  // unchanged as the failure.
  return ParseJSON(resp->body);
}

std::shared_ptr<BaiduClient> NewBaiduClient(AccessTokenSource token_source,
                                            DeviceIDSource device_id,
                                            const global::CloudHosts& hosts) {
  return std::make_shared<BaiduClient>(std::move(token_source), std::move(device_id), hosts);
}

}  // namespace nimbrel::pan
